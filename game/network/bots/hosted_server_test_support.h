#pragma once
// A real server thread for bot runs (tests, the stress test and the soak benchmark): `run_server` with a loopback
// listener on a port the system picks, the game's worker pool beside it, and a watcher system installed into the
// server's own context that publishes the listener's port, times every tick with the server's clock and notes the
// generation queue's largest size and the world store's size (its length and pages in use every tick, its resident
// bytes when asked); the server's settings can be changed before the first tick. Beside each
// tick's time it notes the server thread's processor time in it and how long the thread waited, runnable, for a core
// (so a slow tick tells a busy server from a starved one). Stopping
// goes through the administrator channel and waits, bounded, for "server stopped" before joining the thread.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/sanitizers.h"
#include "framework/context.h"
#include "framework/peer.h"
#include "game/chunk/chunk_map.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/debug/debug_timing.h"
#include "game/network/tcp/listener.h"
#include "game/server/administration/administration.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/region_loader/region_loader.h"
#include "game/server/region_loader/region_provoker.h"
#include "game/server/server_network/server_chunk_sync.h"
#include "game/server/settings/server_settings.h"
#include "game/server/storage/world_storage.h"
#include "game/server/server_thread.h"
#include "game/timing/clock.h"
#include "game/timing/frame_time.h"
#include "game/timing/tick_timer.h"
#include "kestrine/worker_pool.h"
#include "velk/page_store/cached_file.h"

namespace network::bots::testing {

// What the watcher publishes; read from other threads under the lock.
struct ServerWatch {
  std::mutex mutex;
  std::optional<std::uint16_t> port;
  std::vector<double> tick_ms;    // each tick's work
  std::vector<double> tick_cpu_ms;  // the server thread's processor time in it (less: it waited or was preempted)
  std::vector<double> tick_wait_ms;  // how long in it the server thread was runnable but waited for a core
  std::vector<double> period_ms;  // from one tick's start to the next
  // Each tick's parts: the systems' tick handlers (up to the timing cycle's start), then the named phases.
  std::map<std::string, std::vector<double>, std::less<>> phase_ms;
  std::size_t most_generation_keys = 0;  // queued and in flight, at the end of a tick
  // The world store's figures at the end of the last tick: its length and pages in use at every tick, its resident
  // bytes at the end of the tick after the latest of `store_asks` (a look at each of its pages: not every tick).
  storage::StoreSize store;
  std::uint64_t store_asks = 0;
  std::uint64_t store_answers = 0;
  // At the end of the last tick: the chunks loaded, the modified chunks waiting to be stored (and how many of them
  // have a ready reading), and the chunk readings waiting to be broadcast.
  std::size_t loaded_chunks = 0;
  std::size_t unsaved_chunks = 0;
  std::size_t unsaved_ready = 0;
  std::size_t pending_readings = 0;
  bool edits_paused = false;  // terrain edits refused while the world store is full
  // What holds the server's memory, by owner, read at the end of a tick about once a second (owners_tick is the
  // tick count it was read at; 0 before the first reading).
  struct Owners {
    std::uint64_t read_cache_bytes = 0;    // the store's read cache: page copies, bounded by its budget
    std::uint64_t write_buffer_bytes = 0;  // the store's write buffer: pages not yet written back
    std::size_t unprovoked_chunks = 0;     // loaded chunks outside every player's keep range (to be unloaded)
    std::size_t sync_records = 0;          // the chunk sync's records of loaded chunks' compressed forms
    std::uint64_t sync_record_bytes = 0;   // their estimated bytes (sparse cells, shared with the chunks' mirrors)
    std::size_t region_cache_entries = 0;
    std::uint64_t region_cache_bytes = 0;
    std::size_t generation_keys = 0;       // queued and in flight
    std::size_t generation_wanting = 0;    // players with keys wanted in the generation queue
    std::size_t region_answers_kept = 0;   // players whose last region answers the region loader keeps
    std::uintptr_t store_address = 0;      // where the store's bytes start in memory (0: not known)
  };
  Owners owners;
  std::uint64_t owners_tick = 0;
};

struct AttachServerWatch {
  std::shared_ptr<ServerWatch> watch;
};

// Changes the server's settings in place (raised in the start batch, so before the first tick).
struct ConfigureServerSettings {
  std::function<void(server::ServerSettingsState&)> configure;
};
class SettingsConfigurer {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<server::ServerSettings>>;
  static constexpr auto handlers() { return framework::handlers(&SettingsConfigurer::on_configure); }
  explicit SettingsConfigurer(Dependencies deps) : deps_(deps) {}
  void on_configure(const ConfigureServerSettings& event) { event.configure(deps_.get_mut<server::ServerSettings>()->get_mut()); }

 private:
  Dependencies deps_;
};

// Times whole ticks: from the timer update that starts one (before any system's tick handler runs) to the tick's
// timing report (after its peers were flushed), that is everything but the closing sleep.
class TickWatcher {
 public:
  using Dependencies = framework::Dependencies<
      framework::Shared<timing::ClockSource>, framework::Shared<network::tcp::TcpConnectionListener>,
      framework::Shared<generation_manager::GenerationQueue>, framework::Shared<storage::WorldStorage>,
      framework::Shared<::chunk::ChunkMap>, framework::Shared<region_loader::ChunkStreamer>,
      framework::Shared<network::chunk::ServerChunkSync>, framework::Shared<region_loader::RegionProvoker>,
      framework::Shared<region_loader::RegionLoader>, framework::Shared<::chunk::TerrainManager>>;
  static constexpr auto handlers() {
    return framework::handlers(&TickWatcher::on_attach, &TickWatcher::on_update_timers,
                               &TickWatcher::on_cycle_start, &TickWatcher::on_span, &TickWatcher::on_report);
  }
  explicit TickWatcher(Dependencies deps) : deps_(deps) {}
  TickWatcher(const TickWatcher&) = delete;
  TickWatcher& operator=(const TickWatcher&) = delete;
  ~TickWatcher() {
    if (schedstat_ >= 0) ::close(schedstat_);
  }

  void on_attach(const AttachServerWatch& attach) { watch_ = attach.watch; }
  void on_update_timers(const timing::UpdateTimers&) {
    wait_start_ = waited_ms();
    start_ = deps_.get<timing::ClockSource>()->now();
    cpu_start_ = thread_cpu_ms();
    phase_start_ = *start_;
    phase_name_ = kTickHandlers;
    phases_.clear();
  }
  void on_cycle_start(const debug::TimingCycleStart&) { mark({}); }
  void on_span(const debug::TimingSpan& span) { mark(span.name); }
  void on_report(const debug::TimingReport&) {
    if (!watch_ || !start_) return;
    const timing::Instant now = deps_.get<timing::ClockSource>()->now();
    mark({});
    const double cpu = thread_cpu_ms() - cpu_start_;
    const double wait = waited_ms() - wait_start_;
    std::size_t generation_keys = 0;
    {
      const auto queue = deps_.get<generation_manager::GenerationQueue>();
      generation_keys = queue->queued() + queue->in_flight();
    }
    const auto storage = deps_.get<storage::WorldStorage>();
    storage::StoreSize store;
    std::uint64_t asks = 0;
    {
      std::lock_guard lock(watch_->mutex);
      store = watch_->store;
      asks = watch_->store_asks;
    }
    const bool asked = asks != answered_;
    if (asked) {
      store = storage->size();
    } else {
      store.length = storage->length();
      store.in_use = storage->in_use();
    }
    const std::size_t loaded = deps_.get<::chunk::ChunkMap>()->chunks().size();
    std::size_t unsaved = 0, unsaved_ready = 0;
    {
      const auto streamer = deps_.get<region_loader::ChunkStreamer>();
      unsaved = streamer->unsaved_chunks().size();
      for (const auto& waiting : streamer->unsaved_chunks())
        unsaved_ready += waiting.reading != nullptr && waiting.reading->ready() ? 1 : 0;
    }
    const std::size_t pending_readings = deps_.get<network::chunk::ServerChunkSync>()->pending_readings();
    const bool edits_paused = deps_.get<::chunk::TerrainManager>()->edits_paused();
    std::optional<ServerWatch::Owners> owners;
    if (++ticks_ % kOwnersEvery == 0) owners = read_owners();
    const std::optional<std::uint16_t> port =
        published_ ? std::nullopt : deps_.get<network::tcp::TcpConnectionListener>()->port();
    std::lock_guard lock(watch_->mutex);
    if (!published_) {
      watch_->port = port;
      published_ = true;
    }
    watch_->tick_ms.push_back(millis(now - *start_));
    watch_->tick_cpu_ms.push_back(cpu);
    watch_->tick_wait_ms.push_back(wait);
    watch_->most_generation_keys = std::max(watch_->most_generation_keys, generation_keys);
    watch_->store = store;
    if (asked) watch_->store_answers = answered_ = asks;
    watch_->loaded_chunks = loaded;
    watch_->unsaved_chunks = unsaved;
    watch_->unsaved_ready = unsaved_ready;
    watch_->pending_readings = pending_readings;
    watch_->edits_paused = edits_paused;
    if (owners) {
      watch_->owners = *owners;
      watch_->owners_tick = ticks_;
    }
    for (const auto& [name, ms] : phases_) watch_->phase_ms[std::string(name)].push_back(ms);
    if (previous_start_) watch_->period_ms.push_back(millis(*start_ - *previous_start_));
    previous_start_ = start_;
  }

 private:
  static constexpr std::string_view kTickHandlers = "tick handlers";
  static constexpr std::uint64_t kOwnersEvery = 40;

  ServerWatch::Owners read_owners() const {
    ServerWatch::Owners o;
    {
      const auto storage = deps_.get<storage::WorldStorage>();
      velk::CachedFile& cache = storage->database->page_manager().cache();
      o.read_cache_bytes = cache.read_cache_bytes_used();
      o.write_buffer_bytes = cache.write_buffer_bytes_used();
      o.store_address = reinterpret_cast<std::uintptr_t>(cache.lent_window().data);
    }
    o.unprovoked_chunks = deps_.get<region_loader::RegionProvoker>()->unprovoked_chunks.cell_count();
    {
      const auto sync = deps_.get<network::chunk::ServerChunkSync>();
      o.sync_records = sync->compressed_chunks().size();
      for (const auto& [key, tree] : sync->compressed_chunks()) o.sync_record_bytes += network::chunk::chunk_cost(tree);
    }
    {
      const auto loader = deps_.get<region_loader::RegionLoader>();
      o.region_cache_entries = loader->region_cache.size();
      loader->region_cache.for_each(
          [&](const auto&, const auto& data) { o.region_cache_bytes += network::chunk::chunk_cost(data); });
      o.region_answers_kept = loader->last_answered.size();
    }
    {
      const auto queue = deps_.get<generation_manager::GenerationQueue>();
      o.generation_keys = queue->queued() + queue->in_flight();
      o.generation_wanting = queue->wanting().size();
    }
    return o;
  }

  // Closes the part that ran since the last mark under the name given then; `next` names the part that starts.
  void mark(std::string_view next) {
    if (!start_) return;
    const timing::Instant now = deps_.get<timing::ClockSource>()->now();
    if (!phase_name_.empty()) phases_.emplace_back(phase_name_, millis(now - phase_start_));
    phase_name_ = next;
    phase_start_ = now;
  }
  static double millis(timing::Duration d) { return d.as_secs_f64() * 1000.0; }
  static double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) * 1e-6;
  }

  // The kernel's count of the time this thread spent runnable on a run queue without running (the second field of
  // its schedstat, in ns); 0 where the system does not keep it. The file is opened once, on the server thread.
  double waited_ms() {
    if (schedstat_ == -1) schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (schedstat_ < 0) {
      schedstat_ = -2;
      return 0.0;
    }
    char text[96];
    const ssize_t length = ::pread(schedstat_, text, sizeof(text) - 1, 0);
    if (length <= 0) return 0.0;
    text[length] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    return static_cast<double>(std::strtoull(end, nullptr, 10)) * 1e-6;
  }

  Dependencies deps_;
  std::shared_ptr<ServerWatch> watch_;
  int schedstat_ = -1;  // -2: not available
  double wait_start_ = 0.0;
  std::optional<timing::Instant> start_;
  std::optional<timing::Instant> previous_start_;
  double cpu_start_ = 0.0;
  bool published_ = false;
  std::uint64_t ticks_ = 0;
  std::uint64_t answered_ = 0;  // the store asks answered so far
  timing::Instant phase_start_;
  std::string_view phase_name_ = kTickHandlers;
  std::vector<std::pair<std::string_view, double>> phases_;
};

// The value below which `share` (0 to 1) of the sorted samples lie; 0 for none.
inline double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// The server's Kestrine context and work slot on a worker pool someone else runs (as the program's one pool serves
// the client's context and the server's).
struct SharedWorkers {
  kestrine::Context server_context;
  std::shared_ptr<kestrine::WorkSlot> slot;
};

class HostedServer {
 public:
  // With no shared workers the server gets a worker pool of its own.
  explicit HostedServer(generation_manager::TerrainGenerator generator,
                        std::function<void(server::ServerSettingsState&)> configure = {},
                        std::optional<SharedWorkers> shared = std::nullopt) {
    kestrine::Context world = shared ? shared->server_context : kestrine::Context::create();
    auto slot = shared ? shared->slot : std::make_shared<kestrine::WorkSlot>();
    if (!shared) {
      pool_ = std::make_unique<kestrine::WorkerPool>();
      pool_->add_source(slot);
      pool_->add_context(world);
      pool_->start(kestrine::WorkerPool::worker_count());
    }

    auto [host_end, server_end] = framework::create_channel_pair();
    admin_ = std::move(host_end);
    server::ServerStartParameters parameters;
    parameters.admin_stream = std::move(server_end);
    parameters.generator = std::move(generator);
    parameters.data_context = std::move(world);
    parameters.worker_pool = std::move(slot);
    parameters.tcp_port = 0;
    parameters.tcp_address = 0x7F000001u;
    parameters.start_events.emplace_back(framework::InstallSystem::of<TickWatcher>());
    parameters.start_events.emplace_back(AttachServerWatch{watch_});
    if (configure) {
      parameters.start_events.emplace_back(framework::InstallSystem::of<SettingsConfigurer>());
      parameters.start_events.emplace_back(ConfigureServerSettings{std::move(configure)});
    }
    thread_ = std::thread(server::run_server, std::move(parameters));
  }
  HostedServer(const HostedServer&) = delete;
  HostedServer& operator=(const HostedServer&) = delete;
  ~HostedServer() { stop(); }

  // The listener's port once the server ticks, or nothing when it did not within `wait` (a plain build's; an
  // instrumented build waits kTimeScale times as long).
  std::optional<std::uint16_t> port(std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + wait * base::kTimeScale;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(watch_->mutex);
        if (watch_->port) return watch_->port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Forgets the ticks so far (a run measures only its steady part).
  void restart_recording() {
    std::lock_guard lock(watch_->mutex);
    watch_->tick_ms.clear();
    watch_->tick_cpu_ms.clear();
    watch_->tick_wait_ms.clear();
    watch_->phase_ms.clear();
    watch_->period_ms.clear();
    watch_->most_generation_keys = 0;
  }
  // The world store's pages in use at the end of the last tick (what its bound counts).
  std::uint64_t store_in_use() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->store.in_use;
  }
  // The world store's length, pages in use and resident bytes, measured at the end of the next tick; the figures
  // of the last tick (with the resident bytes of the last one that measured them) when none comes within `wait`.
  storage::StoreSize store_size(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    std::uint64_t ask = 0;
    {
      std::lock_guard lock(watch_->mutex);
      ask = ++watch_->store_asks;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(watch_->mutex);
        if (watch_->store_answers >= ask || std::chrono::steady_clock::now() > deadline) return watch_->store;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::size_t most_generation_keys() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->most_generation_keys;
  }
  // The watcher's figures at the end of the last tick, copied under its lock.
  struct Backlog {
    std::size_t loaded_chunks = 0;
    std::size_t unsaved_chunks = 0;
    std::size_t unsaved_ready = 0;
    std::size_t pending_readings = 0;
  };
  Backlog backlog() const {
    std::lock_guard lock(watch_->mutex);
    return {watch_->loaded_chunks, watch_->unsaved_chunks, watch_->unsaved_ready, watch_->pending_readings};
  }
  bool edits_paused() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->edits_paused;
  }
  // The last reading of what holds the server's memory, by owner (read about once a second).
  ServerWatch::Owners owners() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->owners;
  }

  // A player of this process, as the host's own client joins: the server end of a new channel pair goes to the
  // server over the administrator channel, and the client end comes back.
  std::unique_ptr<framework::MessageStream> add_local_player() {
    auto [client_end, server_end] = framework::create_channel_pair();
    (void)admin_->send(framework::Message::make(administration::notify::AddPlayer{
        framework::TakeOnce<administration::Channel>(std::move(server_end))}));
    (void)admin_->flush();
    return std::move(client_end);
  }
  std::vector<double> tick_ms() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->tick_ms;
  }
  std::vector<double> tick_cpu_ms() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->tick_cpu_ms;
  }
  std::vector<double> tick_wait_ms() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->tick_wait_ms;
  }
  std::map<std::string, std::vector<double>, std::less<>> phase_ms() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->phase_ms;
  }
  std::vector<double> period_ms() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->period_ms;
  }
  // Ticks that began since the recording restarted and have a tick before them (as many as period_ms holds).
  std::size_t tick_count() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->period_ms.size();
  }

  // Asks the server to stop and waits (at most `wait`, a plain build's; an instrumented build waits kTimeScale times
  // as long) for its notice; true when it came. The thread is joined either way: a server that does not stop would
  // hang here, and the caller's check has already failed.
  bool stop(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    if (!thread_.joinable()) return stopped_;
    (void)admin_->send(framework::Message::make(administration::notify::StopServer{}));
    (void)admin_->flush();
    const auto deadline = std::chrono::steady_clock::now() + wait * base::kTimeScale;
    while (!stopped_ && std::chrono::steady_clock::now() < deadline) {
      auto received = admin_->receive();
      if (!received) break;
      if (*received && (*received)->message.is<administration::on::ServerStopped>()) stopped_ = true;
      if (!*received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    pool_.reset();
    return stopped_;
  }

 private:
  std::shared_ptr<ServerWatch> watch_ = std::make_shared<ServerWatch>();
  std::unique_ptr<kestrine::WorkerPool> pool_;
  std::unique_ptr<framework::MessageStream> admin_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace network::bots::testing
