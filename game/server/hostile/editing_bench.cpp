// Minutes of sound editing: the built-in world hosted as the program hosts it (one worker pool serving the host's
// client context and the server's, the host's own client joined over an in-process channel and standing at the
// spawn point with the renderer's intersection structure on its trees), and bot players over loopback TCP that walk
// loops through the spawn point at the game's speed, edit ahead of themselves as a held button does (every 50 ms,
// within every limit the server sets), and ask for their chunks and coarse regions. After BRICKRAY_EDITING_SECONDS
// (300 by default) the bots leave; the host stays. The same row runs twice over the same paths. In both rows a sound
// player stands at the spawn point and edits there from the first row to the end; it must never be dropped.
//
// Reported, in MiB above the resident memory before the first row: the peak during each row and the readings 2 s
// and 60 s after its bots left; beside them the store's growth (in resident memory, and in its pages in use, which
// its bound counts), what the host's client holds in brick trees, what waits to be stored (modified chunks
// unloaded) or broadcast (chunk readings), and what one give-back of the allocator's free memory returned at the
// end. Ticks: the longest, the p99 and how many took over 100 ms. With BRICKRAY_EDITING_TRACE set, one line a second
// on standard error follows the run.
//
// The travelling row plays three sessions of BRICKRAY_EDITING_SECONDS in one process: 29 bots, each from a loopback
// address of its own (so the server's limit of players per address stays as it is), walk straight out of the spawn
// point in eight directions at the 256 voxels a second the server allows and place two small volumes every frame
// in the chunk they are in, as fast as the server takes edits, so that the store fills; the second and third
// sessions walk the same paths and read back what the first stored. Each reading is split by owner: the store's
// length, pages in use, resident bytes, read cache and write buffer, the trees of each side and the server's loaded
// chunks, the chunk sync's records and the region cache; the store's figures when edits were first refused are
// noted. Ticks are counted through the minutes after the sessions too, with the server thread's wait for a core in
// each.
//
//   taskset -c 0-4 ./build/game/server/hostile/server_hostile_bench --benchmark_filter=Editing
//   BRICKRAY_EDITING_SECONDS=60 BRICKRAY_EDITING_TRACE=1 ./build/game/server/hostile/server_hostile_bench ...
//   taskset -c 2-7 ./build/game/server/hostile/server_hostile_bench --benchmark_filter=Travelling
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
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "base/memory_test_support.h"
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

  // Where the bytes of the client's node arrays are, for heap arrays or mapped ones (NodeArray::kMappedBytes).
  struct Room {
    std::size_t trees = 0;
    double capacity = 0;       // bytes asked for
    double resident = 0;       // of those, backed by memory now
    double live = 0;           // nodes the tree reaches (its nodes less its free ones)
    double holes = 0;          // free nodes inside the array
    double tail_resident = 0;  // backed memory past the last node
  };
  struct Rooms {
    Room heap, mapped;
  };

  bool in_game() const { return in_game_.load(); }
  std::size_t chunks() const { return chunks_.load(); }
  // Capacity of their node arrays, and the nodes they hold.
  std::size_t tree_bytes() const { return tree_bytes_.load(); }
  std::size_t node_bytes() const { return node_bytes_.load(); }
  Rooms rooms() const {
    std::lock_guard lock(rooms_mutex_);
    return rooms_;
  }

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
    Rooms rooms;
    for (const auto& mapping : mappings) {
      kestrine::Ref<voxel::brick::BrickTree> tree = data->context().wait_mapping(mapping);
      bytes += tree->capacity() * sizeof(voxel::brick::BrickNode);
      nodes += tree->node_count() * sizeof(voxel::brick::BrickNode);
      Room& room = tree->nodes().mapped() ? rooms.mapped : rooms.heap;
      const auto* base = reinterpret_cast<const std::uint8_t*>(tree->nodes().data());
      constexpr std::size_t kNode = sizeof(voxel::brick::BrickNode);
      // A mapped array's reservation may hold pages backed past its capacity (taken warm from a longer array).
      const std::size_t span = tree->nodes().mapped()
                                   ? std::max(voxel::brick::NodeArray::kReservedBytes, tree->capacity() * kNode)
                                   : tree->capacity() * kNode;
      ++room.trees;
      room.capacity += static_cast<double>(tree->capacity() * kNode);
      room.resident += resident_in(base, base + span);
      room.live += static_cast<double>((tree->node_count() - tree->free_count()) * kNode);
      room.holes += static_cast<double>(tree->free_count() * kNode);
      room.tail_resident += resident_in(base + tree->node_count() * kNode, base + span);
    }
    chunks_ = mappings.size();
    tree_bytes_ = bytes;
    node_bytes_ = nodes;
    std::lock_guard lock(rooms_mutex_);
    rooms_ = rooms;
  }

  // Bytes of the pages from the one holding `from` up to the one holding `to - 1` that are backed by memory (a heap
  // array's first and last pages may be shared with its neighbours, a mapped array's tail starts inside a page).
  static double resident_in(const std::uint8_t* from, const std::uint8_t* to) {
    const std::size_t pages = base::testing::resident_pages(from, static_cast<std::size_t>(to - from));
    return pages == ~std::size_t{0} ? 0 : static_cast<double>(pages * base::testing::page_bytes());
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> in_game_{false};
  std::atomic<std::size_t> chunks_{0};
  std::atomic<std::size_t> tree_bytes_{0};
  std::atomic<std::size_t> node_bytes_{0};
  mutable std::mutex rooms_mutex_;
  Rooms rooms_;
  std::thread thread_;
};

// Resident memory by kind of mapping, from /proc/self/smaps: the world store's bytes, the brick trees' own
// reservations (a large node array lives in an anonymous mapping of NodeArray::kReservedBytes or more), the other
// anonymous memory (the allocator's heap) and files. The store's mapping is the one holding `store_address` or,
// where that is not known (0), the writable start of an address range of kStoreReservation or more whose rest is
// reserved inaccessible: the in-memory backend reserves its 64 GiB up front.
struct MappedResident {
  double store = 0;
  double tree_reservations = 0;
  double anonymous = 0;
  double files = 0;
};
constexpr unsigned long long kStoreReservation = 32ull << 30;
MappedResident mapped_resident(std::uintptr_t store_address) {
  struct Mapping {
    unsigned long long start = 0, end = 0, inode = 0;
    bool accessible = false;
    double rss = 0;
  };
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    Mapping m;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %llu", &m.start, &m.end, perms, &m.inode) == 4) {
      m.accessible = std::string_view(perms).substr(0, 3) != "---";
      mappings.push_back(m);
      continue;
    }
    unsigned long long kib = 0;
    if (!mappings.empty() && std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1)
      mappings.back().rss += static_cast<double>(kib) * 1024;
  }
  MappedResident resident;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const Mapping& m = mappings[i];
    const bool store =
        store_address != 0
            ? store_address >= m.start && store_address < m.end
            : m.inode == 0 && m.accessible && i + 1 < mappings.size() && !mappings[i + 1].accessible &&
                  mappings[i + 1].start == m.end && mappings[i + 1].end - m.start >= kStoreReservation;
    if (m.inode != 0) {
      resident.files += m.rss;
    } else if (store) {
      resident.store += m.rss;
    } else if (m.end - m.start >= voxel::brick::NodeArray::kReservedBytes) {
      resident.tree_reservations += m.rss;
    } else {
      resident.anonymous += m.rss;
    }
  }
  return resident;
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
    // The sound player's row: whether it was still connected, its longest wait for the server's clock, its edits
    // acknowledged, and why it was lost (empty while it plays).
    bool sound_connected = false;
    double sound_longest_silence_ms = 0;
    double sound_edits_acknowledged = 0;
    char sound_lost[160] = {};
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
  // The sound player's figures since the last row started (a row's result carries them up to its bots' end).
  std::optional<RowResult> sound_report() {
    const std::uint32_t word = kSoundReport;
    if (::send(socket_, &word, sizeof word, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof word)) {
      note_gone();
      return std::nullopt;
    }
    RowResult result;
    if (read_within(&result, sizeof result, 10s) != Read::done) return std::nullopt;
    return result;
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
  // A word no port takes (1 is a privileged port nobody listens on here): the parent asks for the sound player's
  // figures.
  static constexpr std::uint32_t kSoundReport = 1;

  static std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return static_cast<std::size_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
    return 0;
  }

  // The sound player on a thread of its own, from the first row to the end of the run: it stands at the spawn point
  // and edits there, as a player who stays while the others come and go; it must never be dropped.
  class SoundThread {
   public:
    SoundThread(std::uint16_t port, std::optional<std::uint32_t> from)
        : thread_([this, port, from] { run(port, from); }) {}
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;
    ~SoundThread() {
      stop_ = true;
      thread_.join();
    }
    // Its longest silence is counted from now.
    void restart() { restart_ = true; }
    void note(RowResult& result) {
      std::lock_guard lock(mutex_);
      result.sound_connected = connected_;
      result.sound_longest_silence_ms = longest_silence_ms_;
      result.sound_edits_acknowledged = edits_acknowledged_;
      std::snprintf(result.sound_lost, sizeof result.sound_lost, "%s", lost_.c_str());
    }

   private:
    void run(std::uint16_t port, std::optional<std::uint32_t> from) {
      auto connected = network::bots::BotClient::connect(port, 5s, from);
      if (connected) {
        if (auto joined = connected->join(30s); !joined) connected = base::Err(joined.error());
      }
      if (!connected) {
        std::lock_guard lock(mutex_);
        lost_ = "the sound player did not join: " + connected.error().text;
        return;
      }
      SoundPlayer player(std::move(connected).value());
      auto next = Clock::now();
      while (!stop_.load()) {
        if (restart_.exchange(false)) player.restart();
        player.step();
        {
          std::lock_guard lock(mutex_);
          connected_ = player.connected() && player.lost().empty();
          longest_silence_ms_ = std::chrono::duration<double, std::milli>(player.longest_silence()).count();
          edits_acknowledged_ = static_cast<double>(player.counts().edits_acknowledged);
          if (lost_.empty() && !player.lost().empty()) lost_ = player.lost();
        }
        next += 16ms;
        std::this_thread::sleep_until(next);
      }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> restart_{false};
    std::mutex mutex_;
    bool connected_ = false;
    double longest_silence_ms_ = 0;
    double edits_acknowledged_ = 0;
    std::string lost_;
    std::thread thread_;
  };

  static void serve(int parent, network::bots::testing::SoakOptions options) {
    std::unique_ptr<SoundThread> sound;
    for (;;) {
      std::uint32_t port = 0;
      if (::recv(parent, &port, sizeof port, MSG_WAITALL) != static_cast<ssize_t>(sizeof port) || port == 0) return;
      if (port == kSoundReport) {
        RowResult result;
        if (sound != nullptr) sound->note(result);
        (void)::send(parent, &result, sizeof result, MSG_NOSIGNAL);
        continue;
      }
      if (sound == nullptr) {
        sound = std::make_unique<SoundThread>(
            static_cast<std::uint16_t>(port),
            options.own_addresses ? std::optional(network::bots::testing::bot_address(options.bots))
                                  : std::nullopt);
      }
      const auto bots = network::bots::testing::run_bots(static_cast<std::uint16_t>(port), options, [&] {
        sound->restart();
        const char joined = 1;
        (void)::send(parent, &joined, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(options.duration);
      });
      RowResult result;
      sound->note(result);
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
  double store_resident = 0;  // the store's growth since the start: in resident memory and in its pages in use
  double store_in_use = 0;
  storage::StoreSize store;   // its figures as they are
  double client_trees = 0;
  double client_nodes = 0;
  HostClient::Rooms client_rooms;
  double all_trees = 0;  // every tree of the process: the client's, the server's loaded, waiting and scratch ones
  double kept_reservations = 0;  // what the freed reservations kept warm may hold backed
  network::bots::testing::HostedServer::Backlog backlog;
  network::bots::testing::ServerWatch::Owners owners;
  MappedResident mapped;
  std::size_t client_chunks = 0;
  bool edits_paused = false;
};

// "heap 412 trees: 95.1 of 120.3 MiB resident (live 80.2, holes 3.1, tail 11.8)"
std::string describe(const char* kind, const HostClient::Room& room) {
  char line[200];
  std::snprintf(line, sizeof line, "%s %zu trees: %.1f of %.1f MiB resident (live %.1f, holes %.1f, tail %.1f)", kind,
                room.trees, mib(room.resident), mib(room.capacity), mib(room.live), mib(room.holes),
                mib(room.tail_resident));
  return line;
}

// A run of rows: the bots' options, how many rows, and what each row is called in the counters. Every row has the
// benchmark's count of bots, lasts BRICKRAY_EDITING_SECONDS (300 by default) and asks for coarse regions each second.
struct Plan {
  explicit Plan(const benchmark::State& state) {
    options.bots = static_cast<int>(state.range(0));
    options.duration = network::bots::testing::duration_from_env("BRICKRAY_EDITING_SECONDS", 300s);
    options.regions_every = 1s;
  }
  network::bots::testing::SoakOptions options;
  int rows = 2;
  const char* row_name = "row";
};

void play_rows(benchmark::State& state, const Plan& plan) {
  network::bots::testing::log_warnings_unless_asked();
  const bool trace = std::getenv("BRICKRAY_EDITING_TRACE") != nullptr;
  const network::bots::testing::SoakOptions& options = plan.options;
  const int bots = options.bots;
  const auto duration = options.duration;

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
          // The bots and the sound player beside the host's own player.
          settings.max_players = std::max<std::uint32_t>(settings.max_players, bots + 2);
          // Without addresses of their own every bot comes from loopback, one address.
          if (!options.own_addresses)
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
    {
      const HostClient::Rooms rooms = host.rooms();
      state.counters["start_client_trees_resident_MiB"] = mib(rooms.heap.resident + rooms.mapped.resident);
      std::fprintf(stderr, "start: client's arrays: %s; %s\n", describe("heap", rooms.heap).c_str(),
                   describe("mapped", rooms.mapped).c_str());
    }
    state.counters["start_server_trees_MiB"] =
        mib(static_cast<double>(voxel::brick::NodeArray::capacity_bytes_of_all() - host.tree_bytes()));
    const storage::StoreSize start_store = server.store_size();
    const auto read = [&](double seconds) {
      Reading r;
      r.seconds = seconds;
      r.resident = static_cast<double>(resident_bytes()) - start_resident;
      const storage::StoreSize store = server.store_size();
      r.store = store;
      r.store_resident = static_cast<double>(store.resident) - static_cast<double>(start_store.resident);
      r.store_in_use = static_cast<double>(store.in_use) - static_cast<double>(start_store.in_use);
      r.client_trees = static_cast<double>(host.tree_bytes());
      r.client_nodes = static_cast<double>(host.node_bytes());
      r.client_rooms = host.rooms();
      r.all_trees = static_cast<double>(voxel::brick::NodeArray::capacity_bytes_of_all());
      r.kept_reservations = static_cast<double>(voxel::brick::NodeArray::kept_bytes());
      r.client_chunks = host.chunks();
      r.backlog = server.backlog();
      r.owners = server.owners();
      r.edits_paused = server.edits_paused();
      r.mapped = mapped_resident(r.owners.store_address);
      if (trace) {
        std::fprintf(stderr, "           client's arrays: %s; %s; reservations kept warm %.1f MiB\n",
                     describe("heap", r.client_rooms.heap).c_str(), describe("mapped", r.client_rooms.mapped).c_str(),
                     mib(r.kept_reservations));
        const auto& o = r.owners;
        std::fprintf(stderr,
                     "%7.1f s  resident %+8.1f MiB  store %.1f MiB long, %.1f MiB in use, %.1f MiB resident, read cache "
                     "%.1f MiB, write buffer %.1f MiB%s\n"
                     "           trees: client %.1f MiB (%zu chunks, nodes %.1f MiB), server %.1f MiB (%zu chunks, "
                     "%zu unprovoked); mapped: tree reservations %.1f MiB, other anonymous %.1f MiB, files %.1f MiB\n"
                     "           sync records %zu (%.1f MiB), region cache %zu (%.1f MiB), generation %zu keys "
                     "(%zu wanting), region answers kept %zu, unsaved %zu (%zu ready), readings %zu\n",
                     seconds, mib(r.resident), mib(static_cast<double>(r.store.length)),
                     mib(static_cast<double>(r.store.in_use)), mib(static_cast<double>(r.store.resident)),
                     mib(static_cast<double>(o.read_cache_bytes)), mib(static_cast<double>(o.write_buffer_bytes)),
                     r.edits_paused ? "  EDITS REFUSED" : "", mib(r.client_trees), r.client_chunks,
                     mib(r.client_nodes), mib(r.all_trees - r.client_trees), r.backlog.loaded_chunks,
                     o.unprovoked_chunks, mib(r.mapped.tree_reservations), mib(r.mapped.anonymous),
                     mib(r.mapped.files), o.sync_records, mib(static_cast<double>(o.sync_record_bytes)),
                     o.region_cache_entries, mib(static_cast<double>(o.region_cache_bytes)), o.generation_keys,
                     o.generation_wanting, o.region_answers_kept, r.backlog.unsaved_chunks, r.backlog.unsaved_ready,
                     r.backlog.pending_readings);
      }
      return r;
    };
    // The split of a reading by owner, under `name`.
    const auto report = [&](const std::string& name, const Reading& r) {
      const auto& o = r.owners;
      state.counters[name + "MiB"] = mib(r.resident);
      state.counters[name + "store_MiB"] = mib(r.store_resident);
      state.counters[name + "store_in_use_MiB"] = mib(r.store_in_use);
      state.counters[name + "store_length_MiB"] = mib(static_cast<double>(r.store.length));
      state.counters[name + "read_cache_MiB"] = mib(static_cast<double>(o.read_cache_bytes));
      state.counters[name + "write_buffer_MiB"] = mib(static_cast<double>(o.write_buffer_bytes));
      state.counters[name + "client_trees_MiB"] = mib(r.client_trees);
      state.counters[name + "client_nodes_MiB"] = mib(r.client_nodes);
      const HostClient::Rooms& rooms = r.client_rooms;
      state.counters[name + "client_trees_resident_MiB"] = mib(rooms.heap.resident + rooms.mapped.resident);
      state.counters[name + "client_heap_resident_MiB"] = mib(rooms.heap.resident);
      state.counters[name + "client_holes_MiB"] = mib(rooms.heap.holes + rooms.mapped.holes);
      state.counters[name + "client_tail_resident_MiB"] = mib(rooms.heap.tail_resident + rooms.mapped.tail_resident);
      state.counters[name + "server_trees_MiB"] = mib(r.all_trees - r.client_trees);
      state.counters[name + "server_chunks"] = static_cast<double>(r.backlog.loaded_chunks);
      state.counters[name + "sync_records_MiB"] = mib(static_cast<double>(o.sync_record_bytes));
      state.counters[name + "region_cache_MiB"] = mib(static_cast<double>(o.region_cache_bytes));
      state.counters[name + "other_anonymous_MiB"] = mib(r.mapped.anonymous);
      state.counters[name + "tree_reservations_MiB"] = mib(r.mapped.tree_reservations);
      state.counters[name + "tree_reservations_kept_MiB"] = mib(r.kept_reservations);
      state.counters[name + "unsaved"] = static_cast<double>(r.backlog.unsaved_chunks);
    };

    // Every tick of the rows and of the minutes after them, with the server thread's wait for a core in each.
    std::vector<double> tick_ms, tick_wait_ms;
    const auto take_ticks = [&] {
      const std::vector<double> ticks = server.tick_ms();
      const std::vector<double> waits = server.tick_wait_ms();
      tick_ms.insert(tick_ms.end(), ticks.begin(), ticks.end());
      tick_wait_ms.insert(tick_wait_ms.end(), waits.begin(), waits.begin() + std::min(waits.size(), ticks.size()));
      tick_wait_ms.resize(tick_ms.size());
      server.restart_recording();
    };
    bool sound_kept = true;
    double sound_longest_silence_ms = 0;
    const auto note_sound = [&](const BotProcess::RowResult& sound) {
      sound_kept = sound_kept && sound.sound_connected;
      sound_longest_silence_ms = std::max(sound_longest_silence_ms, sound.sound_longest_silence_ms);
      if (!sound.sound_connected) std::fprintf(stderr, "the sound player was lost: %s\n", sound.sound_lost);
    };
    std::optional<Reading> first_refusal;
    for (int row = 0; row < plan.rows; ++row) {
      const std::string name = plan.row_name + std::to_string(row + 1) + "_";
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
            if (r.edits_paused && !first_refusal) {
              first_refusal = r;
              std::fprintf(stderr,
                           "%s%d, %.0f s: edits first refused with the store %.1f MiB long, %.1f MiB in use, "
                           "%.1f MiB resident\n",
                           plan.row_name, row + 1, r.seconds, mib(static_cast<double>(r.store.length)),
                           mib(static_cast<double>(r.store.in_use)), mib(static_cast<double>(r.store.resident)));
            }
          },
          duration + 120s);
      if (!result) {
        const std::string why = players.gone().empty() ? "the bots did not finish their row" : players.gone();
        return state.SkipWithError(why.c_str());
      }
      if (result->joined < bots) return state.SkipWithError("a bot did not join");
      // A bot the server dropped is counted and the run goes on: what the others held is still to be seen.
      state.counters[name + "bots_failed"] = result->failed;
      if (result->failed != 0) std::fprintf(stderr, "%s%d: %d bots failed, the first: %s\n", plan.row_name, row + 1,
                                            result->failed, result->error);
      note_sound(*result);
      take_ticks();
      // The bots have left; the host and the sound player stay.
      const auto left = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(left + 2s);
      const Reading after_2s = read(2);
      std::this_thread::sleep_until(left + 60s);
      const Reading after_60s = read(60);
      take_ticks();
      state.counters[name + "peak_MiB"] = mib(peak);
      state.counters[name + "peak_store_MiB"] = mib(peak_store);
      state.counters[name + "peak_client_trees_MiB"] = mib(peak_client);
      state.counters[name + "peak_unsaved"] = static_cast<double>(peak_unsaved);
      state.counters[name + "peak_readings"] = static_cast<double>(peak_readings);
      state.counters[name + "after_2s_MiB"] = mib(after_2s.resident);
      report(name + "after_60s_", after_60s);
      state.counters[name + "edits_acked"] = result->edits_acknowledged;
      std::fprintf(stderr,
                   "%s%d: peak %+.1f MiB, 60 s after %+.1f MiB (store %+.1f MiB resident, %+.1f MiB in use, read "
                   "cache %.1f MiB, trees: client %.1f, server %.1f MiB in %zu chunks, other anonymous %.1f MiB)\n",
                   plan.row_name, row + 1, mib(peak), mib(after_60s.resident), mib(after_60s.store_resident),
                   mib(after_60s.store_in_use),
                   mib(static_cast<double>(after_60s.owners.read_cache_bytes)), mib(after_60s.client_trees),
                   mib(after_60s.all_trees - after_60s.client_trees), after_60s.backlog.loaded_chunks,
                   mib(after_60s.mapped.anonymous));
      std::fprintf(stderr, "%s%d, 60 s after: client's arrays: %s; %s; reservations kept warm %.1f MiB\n",
                   plan.row_name, row + 1, describe("heap", after_60s.client_rooms.heap).c_str(),
                   describe("mapped", after_60s.client_rooms.mapped).c_str(), mib(after_60s.kept_reservations));
    }
    if (const auto sound = players.sound_report()) {
      note_sound(*sound);
    } else {
      sound_kept = false;
    }
    state.counters["sound_player_kept"] = sound_kept ? 1 : 0;
    state.counters["sound_longest_silence_ms"] = sound_longest_silence_ms;
    if (first_refusal) {
      state.counters["refused_at_s"] = first_refusal->seconds;
      state.counters["refused_store_length_MiB"] = mib(static_cast<double>(first_refusal->store.length));
      state.counters["refused_store_in_use_MiB"] = mib(static_cast<double>(first_refusal->store.in_use));
      state.counters["refused_store_resident_MiB"] = mib(static_cast<double>(first_refusal->store.resident));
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
    // Of those, the ones in which the server thread waited for a core for more than half of the tick: the machine's
    // other work, not the server's.
    std::size_t starved = 0;
    for (std::size_t i = 0; i < tick_ms.size(); ++i) starved += tick_ms[i] > 100.0 && tick_wait_ms[i] > tick_ms[i] / 2;
    state.counters["ticks_over_100ms_starved"] = static_cast<double>(starved);
    if (!tick_ms.empty()) {
      const auto longest = std::max_element(tick_ms.begin(), tick_ms.end()) - tick_ms.begin();
      state.counters["tick_max_wait_ms"] = tick_wait_ms[static_cast<std::size_t>(longest)];
    }
    state.SetIterationTime(plan.rows * std::chrono::duration<double>(duration).count());
  }
}

void BM_EditingPlayers(benchmark::State& state) {
  Plan plan(state);
  // A held button: the game's client repeats an edit every 50 ms.
  plan.options.edit_every = 50ms;
  // Loops of about 75 s reaching 1,536 voxels out: part of each in the host's sight (its chunks updated on the
  // host's client), part beyond it (modified chunks unloaded behind the bots and stored).
  plan.options.loop_radius_voxels = 768.0;
  play_rows(state, plan);
}
BENCHMARK(BM_EditingPlayers)->Arg(29)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TravellingPlayers(benchmark::State& state) {
  Plan plan(state);
  // Two edits a frame, as fast as the server takes them: it refuses a player's fifth edit in one tick, and a tick
  // spans about one and a half frames.
  plan.options.edit_every = 8ms;
  plan.options.path = network::bots::testing::SoakPath::outward;
  // The most a player may move: the server's allowance is 256 voxels a second.
  plan.options.voxels_per_second = 256.0;
  plan.options.edits = network::bots::testing::SoakEdits::around;
  plan.options.own_addresses = true;
  plan.rows = 3;
  plan.row_name = "session";
  play_rows(state, plan);
}
BENCHMARK(BM_TravellingPlayers)->Arg(29)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace server::hostile
