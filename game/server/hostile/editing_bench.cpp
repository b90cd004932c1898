// Minutes of sound editing: the built-in world hosted as the program hosts it (one worker pool serving the host's
// client context and the server's, the host's own client joined over an in-process channel and standing at the
// spawn point with the renderer's intersection structure on its trees), and bot players over loopback TCP that walk
// loops through the spawn point at the game's speed, edit ahead of themselves as a held button does (every 50 ms,
// within every limit the server sets), and ask for their chunks and coarse regions. After BRICKRAY_EDITING_SECONDS (300 by default) the bots leave; the host
// stays. The same row runs twice over the same paths.
//
// Reported, in MiB above the resident memory before the first row: the peak during each row and the readings 2 s
// and 60 s after its bots left; beside them the store's growth (in resident memory, and in its pages in use, which
// its bound counts), what the host's client holds in brick trees, what
// waits to be stored (modified chunks unloaded) or broadcast (chunk readings), and what one give-back of the
// allocator's free memory returned at the end. Ticks: the longest, the p99 and how many took over 100 ms. With
// BRICKRAY_EDITING_TRACE set, one line a second on standard error follows the run.
//
//   taskset -c 0-4 ./build/game/server/hostile/server_hostile_bench --benchmark_filter=Editing
//   BRICKRAY_EDITING_SECONDS=60 BRICKRAY_EDITING_TRACE=1 ./build/game/server/hostile/server_hostile_bench ...
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/chunk/chunk_map.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/client_manager.h"
#include "game/client/client_network/game_joiner.h"
#include "game/client/client_network/server_link.h"
#include "game/client/graphics/main_menu/local_client_stream.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/lab/builtin_model.h"
#include "game/network/bots/bench_support.h"
#include "game/network/bots/soak_test_support.h"
#include "game/network/ecs/client_network_setup.h"
#include "game/server/hostile/hostile_peers.h"
#include "game/voxel/brick/brick_tree.h"

namespace server::hostile {
namespace {

using namespace std::chrono_literals;

double mib(double bytes) { return bytes / (1 << 20); }

struct Nothing1 {};
struct Nothing2 {};
struct Nothing3 {};
struct Nothing4 {};
struct Nothing5 {};

// The program's client without a window: no menu, input, picture or in-game windows.
struct HostSystems {
  using ClientNetworkSetup = network::ecs::ClientNetworkSetup;
  using FrameDriver = Nothing1;
  using MainMenu = Nothing2;
  using TerrainManager = chunk::TerrainManager;
  using ServerLink = client_network::ServerLink;
  using GameInput = Nothing3;
  using RayMarchedRenderer = Nothing4;
  using InGameUi = Nothing5;
};
using HostClientManager = client::client_manager::BasicClientManager<HostSystems>;

// The host's own client on a thread of its own, at 60 frames a second: it joins the server over an in-process
// channel and then only keeps the chunks around the spawn point, as a player who does not move would. Once a second
// it reads back its chunks' brick trees and publishes the bytes their node arrays hold.
class HostClient {
 public:
  HostClient(kestrine::Context world, std::shared_ptr<kestrine::WorkSlot> slot,
             std::unique_ptr<framework::MessageStream> to_server)
      : thread_([this, world = std::move(world), slot = std::move(slot), stream = std::move(to_server)]() mutable {
          run(std::move(world), std::move(slot), std::move(stream));
        }) {}
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  ~HostClient() {
    stop_ = true;
    thread_.join();
  }

  bool in_game() const { return in_game_.load(); }
  std::size_t chunks() const { return chunks_.load(); }
  // Capacity of their node arrays, and the nodes they hold.
  std::size_t tree_bytes() const { return tree_bytes_.load(); }
  std::size_t node_bytes() const { return node_bytes_.load(); }

 private:
  void run(kestrine::Context world, std::shared_ptr<kestrine::WorkSlot> slot,
           std::unique_ptr<framework::MessageStream> stream) {
    framework::Context context;
    context.flush(framework::InstallSystem::of<hal::GpuDataContext>());
    context.set_thread_pool_hook(std::make_shared<hal::WorkSlotHook>(slot));
    context.get_mut<hal::GpuDataContext>()->set_context(
        world, graphics::ray_marcher::intersection_as::intersection_as_provider());
    context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                  framework::Deferred(framework::InstallSystem::of<HostClientManager>()));
    context.flush(framework::InstallSystem::of<client_network::GameJoiner>());
    framework::PeerHandle server =
        context.get<framework::PeerPool>()->add_peer(main_menu::make_local_client_stream(std::move(stream)));
    context.flush(client_network::ServerConnected(std::move(server)));

    auto next_frame = std::chrono::steady_clock::now();
    auto next_look = next_frame;
    while (!stop_.load()) {
      context.flush(timing::FrameTick{});
      in_game_ = context.contains<client_network::ServerLink>() && !context.contains<client_network::GameJoiner>();
      if (std::chrono::steady_clock::now() >= next_look) {
        next_look += 1s;
        look_at_trees(context);
      }
      next_frame += 16ms;
      std::this_thread::sleep_until(next_frame);
    }
  }

  // Maps every loaded chunk's tree and sums its node array's capacity.
  void look_at_trees(framework::Context& context) {
    std::vector<kestrine::Mapping<voxel::brick::BrickTree>> mappings;
    kestrine::CommandBuffer buffer("Look at the client's trees");
    {
      const auto chunks = context.get<::chunk::ChunkMap>();
      for (const auto& [key, loaded] : chunks->chunks()) {
        mappings.push_back(buffer.map_format(
            kestrine::ViewDescriptor<voxel::brick::BrickTree>::read(loaded.tree.view<voxel::brick::BrickTree>())));
      }
    }
    const auto data = context.get<hal::GpuDataContext>();
    data->context().submit(std::move(buffer));
    std::size_t bytes = 0, nodes = 0;
    for (const auto& mapping : mappings) {
      kestrine::Ref<voxel::brick::BrickTree> tree = data->context().wait_mapping(mapping);
      bytes += tree->capacity() * sizeof(voxel::brick::BrickNode);
      nodes += tree->node_count() * sizeof(voxel::brick::BrickNode);
    }
    chunks_ = mappings.size();
    tree_bytes_ = bytes;
    node_bytes_ = nodes;
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> in_game_{false};
  std::atomic<std::size_t> chunks_{0};
  std::atomic<std::size_t> tree_bytes_{0};
  std::atomic<std::size_t> node_bytes_{0};
  std::thread thread_;
};

// Resident memory by kind of mapping, from /proc/self/smaps: the brick trees' own reservations (a large node array
// lives in an anonymous mapping of NodeArray::kReservedBytes or more), the other anonymous memory (the allocator's
// heap, the store's pages) and files.
struct MappedResident {
  double tree_reservations = 0;
  double anonymous = 0;
  double files = 0;
};
MappedResident mapped_resident() {
  MappedResident m;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  double* into = nullptr;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0, end = 0, inode = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %llu", &start, &end, perms, &inode) == 4) {
      if (inode != 0) {
        into = &m.files;
      } else {
        into = end - start >= voxel::brick::NodeArray::kReservedBytes ? &m.tree_reservations : &m.anonymous;
      }
      continue;
    }
    unsigned long long kib = 0;
    if (into != nullptr && std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1) *into += static_cast<double>(kib) * 1024;
  }
  return m;
}

// The bots play in a process of their own, as players on other machines would, so the server's process holds only
// what the server and the host's client hold. Forked before any thread of the run starts; each row the parent
// sends the port, the child answers once its bots have joined and again once they stopped. The two talk over a
// socket pair written without SIGPIPE (a benchmark does not ignore it), so a child that died is seen at once as the
// end of its socket instead of ending the parent at its next write or leaving it polling until its row's deadline.
class BotProcess {
 public:
  struct RowResult {
    int joined = 0;
    int failed = 0;
    double edits_acknowledged = 0;
    char error[160] = {};
  };

  explicit BotProcess(const network::bots::testing::SoakOptions& options) {
    // A thread left running by an earlier row of this program could hold a lock (the allocator's, the log's) that the
    // child would then never see released.
    if (const std::size_t threads = thread_count(); threads != 1) {
      gone_ = "the process had " + std::to_string(threads) + " threads when the bots' process was to be forked";
      return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ends[0]);
      serve(ends[1], options);
      ::_exit(0);
    }
    ::close(ends[1]);
    if (pid_ < 0) {
      ::close(ends[0]);
      return;
    }
    socket_ = ends[0];
  }
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;
  // Tells the child to quit and waits for it, bounded: one still playing a row the parent gave up on is killed.
  ~BotProcess() {
    if (socket_ >= 0) {
      const std::uint32_t quit = 0;
      (void)::send(socket_, &quit, sizeof quit, MSG_NOSIGNAL);
      ::close(socket_);
    }
    if (pid_ <= 0) return;
    const auto deadline = Clock::now() + 10s;
    while (!exited(false) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      exited(true);
    }
  }

  bool started() const { return pid_ > 0; }
  // Why the child can no longer answer (it ended, and how), or empty while it can.
  const std::string& gone() const { return gone_; }
  // Starts a row against `port`; true once every bot has joined or failed.
  bool start_row(std::uint16_t port) {
    const std::uint32_t word = port;
    if (::send(socket_, &word, sizeof word, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof word)) {
      note_gone();
      return false;
    }
    char joined = 0;
    return read_within(&joined, sizeof joined, 120s) == Read::done;
  }
  // Calls `each_second` until the row's result comes (bounded by `limit`); none if it does not come in time or the
  // child ended.
  std::optional<RowResult> finish_row(const std::function<void()>& each_second, Clock::duration limit) {
    RowResult result;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      switch (read_within(&result, sizeof result, 1s)) {
        case Read::done:
          return result;
        case Read::gone:
          return std::nullopt;
        case Read::timed_out:
          each_second();
          break;
      }
    }
    return std::nullopt;
  }

 private:
  enum class Read { done, timed_out, gone };

  static std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return static_cast<std::size_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
    return 0;
  }

  static void serve(int parent, network::bots::testing::SoakOptions options) {
    for (;;) {
      std::uint32_t port = 0;
      if (::recv(parent, &port, sizeof port, MSG_WAITALL) != static_cast<ssize_t>(sizeof port) || port == 0) return;
      const auto bots = network::bots::testing::run_bots(static_cast<std::uint16_t>(port), options, [&] {
        const char joined = 1;
        (void)::send(parent, &joined, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(options.duration);
      });
      RowResult result;
      for (const auto& run : bots) {
        result.joined += run.joined ? 1 : 0;
        result.failed += run.error ? 1 : 0;
        result.edits_acknowledged += static_cast<double>(run.window.edits_acknowledged);
        if (run.error && result.error[0] == 0)
          std::snprintf(result.error, sizeof result.error, "%s", run.error->text.c_str());
      }
      (void)::send(parent, &result, sizeof result, MSG_NOSIGNAL);
    }
  }
  // Reads exactly `size` bytes within `limit`; a part that came stays read (only a child that ended sends less).
  Read read_within(void* into, std::size_t size, Clock::duration limit) {
    auto* bytes = static_cast<char*>(into);
    std::size_t got = 0;
    const auto deadline = Clock::now() + limit;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Read::timed_out;
      pollfd wait{socket_, POLLIN, 0};
      const int polled = ::poll(&wait, 1, static_cast<int>(left));
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      const ssize_t n = polled < 0 ? -1 : ::recv(socket_, bytes + got, size - got, 0);
      if (n <= 0) {
        note_gone();
        return Read::gone;
      }
      got += static_cast<std::size_t>(n);
    }
    return Read::done;
  }
  void note_gone() {
    if (!gone_.empty()) return;
    gone_ = "the bots' process no longer answers";
    // Its end of the socket closes as it ends: wait for its status a moment.
    const auto deadline = Clock::now() + 2s;
    while (pid_ > 0 && !exited(false) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  // Whether the child has ended (waiting for it when `block`), noting how in gone_.
  bool exited(bool block) {
    int status = 0;
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
    pid_ = 0;
    if (WIFSIGNALED(status)) {
      gone_ = "the bots' process was ended by signal " + std::to_string(WTERMSIG(status));
    } else {
      gone_ = "the bots' process exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return true;
  }

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string gone_;
};

// One reading of what the process holds.
struct Reading {
  double seconds = 0;
  double resident = 0;
  double store_resident = 0;
  double store_in_use = 0;
  double client_trees = 0;
  double client_nodes = 0;
  double all_trees = 0;  // every tree of the process: the client's, the server's loaded, waiting and scratch ones
  network::bots::testing::HostedServer::Backlog backlog;
  std::size_t client_chunks = 0;
};

void BM_EditingPlayers(benchmark::State& state) {
  network::bots::testing::log_warnings_unless_asked();
  const bool trace = std::getenv("BRICKRAY_EDITING_TRACE") != nullptr;
  const int bots = static_cast<int>(state.range(0));
  const auto duration = network::bots::testing::duration_from_env("BRICKRAY_EDITING_SECONDS", 300s);

  network::bots::testing::SoakOptions options;
  options.bots = bots;
  options.duration = duration;
  options.regions_every = 1s;
  // A held button: the game's client repeats an edit every 50 ms.
  options.edit_every = 50ms;
  // Loops of about 75 s reaching 1,536 voxels out: part of each in the host's sight (its chunks updated on the
  // host's client), part beyond it (modified chunks unloaded behind the bots and stored).
  options.loop_radius_voxels = 768.0;

  for (auto _ : state) {
    BotProcess players(options);
    if (!players.started()) {
      const std::string why = players.gone().empty() ? "the bots' process did not start" : players.gone();
      return state.SkipWithError(why.c_str());
    }
    kestrine::Context client_world = kestrine::Context::create();
    kestrine::Context server_world = kestrine::Context::create();
    auto client_slot = std::make_shared<kestrine::WorkSlot>();
    auto server_slot = std::make_shared<kestrine::WorkSlot>();
    kestrine::WorkerPool pool;
    pool.add_source(client_slot);
    pool.add_source(server_slot);
    pool.add_context(client_world);
    pool.add_context(server_world);
    pool.start(kestrine::WorkerPool::worker_count());

    network::bots::testing::HostedServer server(
        generation_manager::TerrainGenerator(lab::load_builtin_model()),
        [&](ServerSettingsState& settings) {
          settings.max_players = std::max<std::uint32_t>(settings.max_players, bots + 2);
          // Every bot comes from loopback, one address.
          settings.max_players_per_address = std::max<std::uint32_t>(settings.max_players_per_address, bots + 2);
        },
        network::bots::testing::SharedWorkers{server_world, server_slot});
    if (!server.port()) return state.SkipWithError("the server did not listen");
    HostClient host(client_world, client_slot, server.add_local_player());
    const auto joined_by = std::chrono::steady_clock::now() + 60s;
    while (!host.in_game() || host.chunks() == 0) {
      if (std::chrono::steady_clock::now() > joined_by) return state.SkipWithError("the host's client did not join");
      std::this_thread::sleep_for(50ms);
    }
    // Settled: the host's surroundings loaded and stored nothing yet.
    std::this_thread::sleep_for(10s);

    const double start_resident = static_cast<double>(resident_bytes());
    state.counters["start_client_trees_MiB"] = mib(static_cast<double>(host.tree_bytes()));
    state.counters["start_server_trees_MiB"] =
        mib(static_cast<double>(voxel::brick::NodeArray::capacity_bytes_of_all() - host.tree_bytes()));
    const storage::StoreSize start_store = server.store_size();
    const auto read = [&](double seconds) {
      Reading r;
      r.seconds = seconds;
      r.resident = static_cast<double>(resident_bytes()) - start_resident;
      const storage::StoreSize store = server.store_size();
      r.store_resident = static_cast<double>(store.resident) - static_cast<double>(start_store.resident);
      r.store_in_use = static_cast<double>(store.in_use) - static_cast<double>(start_store.in_use);
      r.client_trees = static_cast<double>(host.tree_bytes());
      r.client_nodes = static_cast<double>(host.node_bytes());
      r.all_trees = static_cast<double>(voxel::brick::NodeArray::capacity_bytes_of_all());
      r.client_chunks = host.chunks();
      r.backlog = server.backlog();
      if (trace) {
        const MappedResident mapped = mapped_resident();
        std::fprintf(stderr,
                     "           mapped: tree reservations %.1f MiB, other anonymous %.1f MiB, files %.1f MiB; "
                     "all trees %.1f MiB, the client's nodes %.1f MiB\n",
                     mib(mapped.tree_reservations), mib(mapped.anonymous), mib(mapped.files), mib(r.all_trees),
                     mib(r.client_nodes));
        std::fprintf(stderr,
                     "%7.1f s  resident %+8.1f MiB  store %+7.1f MiB (in use %+7.1f MiB)  client trees %7.1f MiB "
                     "(%zu chunks)  server chunks %zu  unsaved %zu (%zu ready)  readings %zu\n",
                     seconds, mib(r.resident), mib(r.store_resident), mib(r.store_in_use), mib(r.client_trees),
                     r.client_chunks, r.backlog.loaded_chunks, r.backlog.unsaved_chunks, r.backlog.unsaved_ready,
                     r.backlog.pending_readings);
      }
      return r;
    };

    std::vector<double> tick_ms;
    for (int row = 0; row < 2; ++row) {
      const std::string name = "row" + std::to_string(row + 1) + "_";
      double peak = 0, peak_store = 0, peak_client = 0;
      std::size_t peak_unsaved = 0, peak_readings = 0;
      if (!players.start_row(*server.port())) {
        const std::string why = players.gone().empty() ? "the bots did not join" : players.gone();
        return state.SkipWithError(why.c_str());
      }
      server.restart_recording();
      const auto row_start = Clock::now();
      const auto result = players.finish_row(
          [&] {
            const Reading r = read(std::chrono::duration<double>(Clock::now() - row_start).count());
            peak = std::max(peak, r.resident);
            peak_store = std::max(peak_store, r.store_resident);
            peak_client = std::max(peak_client, r.client_trees);
            peak_unsaved = std::max(peak_unsaved, r.backlog.unsaved_chunks);
            peak_readings = std::max(peak_readings, r.backlog.pending_readings);
          },
          duration + 120s);
      if (!result) {
        const std::string why = players.gone().empty() ? "the bots did not finish their row" : players.gone();
        return state.SkipWithError(why.c_str());
      }
      if (result->joined < bots) return state.SkipWithError("a bot did not join");
      if (result->failed != 0) return state.SkipWithError((std::string("a bot failed: ") + result->error).c_str());
      const std::vector<double> row_ticks = server.tick_ms();
      tick_ms.insert(tick_ms.end(), row_ticks.begin(), row_ticks.end());
      // The bots have left; the host stays.
      const auto left = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(left + 2s);
      const Reading after_2s = read(2);
      std::this_thread::sleep_until(left + 60s);
      const Reading after_60s = read(60);
      state.counters[name + "peak_MiB"] = mib(peak);
      state.counters[name + "peak_store_MiB"] = mib(peak_store);
      state.counters[name + "peak_client_trees_MiB"] = mib(peak_client);
      state.counters[name + "peak_unsaved"] = static_cast<double>(peak_unsaved);
      state.counters[name + "peak_readings"] = static_cast<double>(peak_readings);
      state.counters[name + "after_2s_MiB"] = mib(after_2s.resident);
      state.counters[name + "after_60s_MiB"] = mib(after_60s.resident);
      state.counters[name + "after_60s_store_MiB"] = mib(after_60s.store_resident);
      state.counters[name + "after_60s_store_in_use_MiB"] = mib(after_60s.store_in_use);
      state.counters[name + "after_60s_client_trees_MiB"] = mib(after_60s.client_trees);
      state.counters[name + "after_60s_client_nodes_MiB"] = mib(after_60s.client_nodes);
      state.counters[name + "after_60s_server_trees_MiB"] = mib(after_60s.all_trees - after_60s.client_trees);
      state.counters[name + "after_60s_unsaved"] = static_cast<double>(after_60s.backlog.unsaved_chunks);
      state.counters[name + "edits_acked"] = result->edits_acknowledged;
    }
    const double before_give_back = static_cast<double>(resident_bytes());
    const auto give_back_start = std::chrono::steady_clock::now();
    base::give_back_free_memory();
    state.counters["give_back_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - give_back_start).count();
    std::this_thread::sleep_for(1s);  // idle workers answer the ask at their next look
    state.counters["give_back_returned_MiB"] = mib(before_give_back - static_cast<double>(resident_bytes()));
    state.counters["baseline_MiB"] = mib(start_resident);
    state.counters["tick_max_ms"] = network::bots::testing::percentile(tick_ms, 1.0);
    state.counters["tick_p99_ms"] = network::bots::testing::percentile(tick_ms, 0.99);
    state.counters["ticks_over_100ms"] =
        static_cast<double>(std::count_if(tick_ms.begin(), tick_ms.end(), [](double ms) { return ms > 100.0; }));
    state.SetIterationTime(2 * std::chrono::duration<double>(duration).count());
  }
}
BENCHMARK(BM_EditingPlayers)->Arg(29)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace server::hostile
