// The menu's tasks against the threads that answer them: dialogs answered from other threads while files are read
// on theirs, joins connecting on theirs, worlds built on theirs while the menu watches their progress and stops
// them, and menus cancelling their tasks part-way. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "framework/context.h"
#include "game/client/graphics/main_menu/join.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/client/graphics/main_menu/pick_model_file.h"
#include "game/client/graphics/main_menu/world_build.h"
#include "game/generation/bricktree_map/writer.h"

namespace main_menu {
namespace {

// How long a round waits for its tasks to end: generously, as an instrumented build on a busy machine runs the tasks'
// threads many times slower (only a failing test waits this long).
constexpr auto kWait = std::chrono::seconds(60 * base::kTimeScale);

// Answers each dialog from a thread of its own, after a short while.
class ThreadedDialog final : public FileDialog {
 public:
  explicit ThreadedDialog(std::string path) : path_(std::move(path)) {}
  ~ThreadedDialog() override {
    for (std::thread& thread : threads_) thread.join();
  }
  std::shared_ptr<Pending<DialogChoice>> open(const DialogOptions&) override {
    auto pending = std::make_shared<Pending<DialogChoice>>();
    const int n = opened_++;
    threads_.emplace_back([pending, n, path = path_] {
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (n % 7)));
      pending->set(n % 3 == 0 ? DialogChoice() : DialogChoice(path));
    });
    return pending;
  }

 private:
  std::string path_;
  int opened_ = 0;
  std::vector<std::thread> threads_;
};

class Counter {
 public:
  static constexpr auto handlers() {
    return framework::handlers(&Counter::on_loaded, &Counter::on_error, &Counter::on_unreadable, &Counter::on_joined);
  }
  void on_loaded(const ModelFileLoaded& loaded) {
    ++files;
    EXPECT_EQ(loaded.bytes->size(), 3u);
  }
  void on_error(const ShowMenuError&) { ++errors; }
  void on_unreadable(const ModelFileUnreadable&) { ++errors; }
  void on_joined(const JoinConnected& joined) {
    (void)joined.socket.take("taken twice");
    ++joins;
  }
  int files = 0;
  int errors = 0;
  int joins = 0;
};

TEST(MainMenuStress, TasksAnsweredFromOtherThreadsDeliverOnceOrNotAtAll) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("main_menu_stress_" + std::to_string(getpid()) + ".vox");
  std::ofstream(path, std::ios::binary) << "abc";
  auto listener = network::tcp::listen(network::tcp::SocketAddress::loopback(0), 128);
  ASSERT_TRUE(listener);
  const std::string address = "127.0.0.1:" + std::to_string(network::tcp::local_address(*listener)->port());

  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::TaskExecutor>(), framework::InstallSystem::of<Counter>());
  auto dialog = std::make_shared<ThreadedDialog>(path.string());
  constexpr int kRounds = 40;
  int cancelled_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    framework::CancelFlag cancel = framework::make_cancel_flag();
    const auto& executor = *context.get<framework::TaskExecutor>();
    for (int i = 0; i < 4; ++i) executor.spawn(pick_model_file(dialog), cancel);
    spawn_join(executor, cancel, address);
    // Every fifth round the menu goes away while its tasks are under way.
    if (round % 5 == 4) {
      context.flush(framework::PollTasks{});
      cancel->store(true);
      ++cancelled_rounds;
    }
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (context.get<framework::TaskExecutor>()->live_tasks() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << context.get<framework::TaskExecutor>()->live_tasks() << " tasks still live in round " << round;
      context.flush(framework::PollTasks{});
      while (auto accepted = network::tcp::accept(*listener)) {
        if (!*accepted) break;
      }
      std::this_thread::yield();
    }
  }
  const Counter& counter = *context.get<Counter>();
  EXPECT_EQ(counter.errors, 0);
  EXPECT_LE(counter.joins, kRounds);
  EXPECT_GE(counter.joins, kRounds - cancelled_rounds);
  EXPECT_GT(counter.files, 0);
  std::filesystem::remove(path);
}

class BuildOutcomes {
 public:
  static constexpr auto handlers() { return framework::handlers(&BuildOutcomes::on_built, &BuildOutcomes::on_failed); }
  void on_built(const WorldBuilt& built) {
    EXPECT_EQ(built.generator.take("taken twice").mode(), 3);
    ++worlds;
    EXPECT_FALSE(built.build->progress.stop_requested());
    EXPECT_EQ(built.build->progress.done.load(), built.build->progress.total.load());
  }
  void on_failed(const WorldBuildFailed& failed) {
    EXPECT_EQ(failed.message, model_error_line(kBuildStopped));
    EXPECT_TRUE(failed.build->progress.stop_requested());
    ++stopped;
  }
  int worlds = 0;
  int stopped = 0;
};

TEST(MainMenuStress, WorldBuildsWatchedAndStoppedFromTheMainThreadDeliverOnceOrNotAtAll) {
  // Enough small regions that a stop often lands part-way through the read.
  std::vector<std::pair<chunk::RegionKey, voxel::compression_as::CompressedBrickTreeInner>> entries;
  voxel::compression_as::CompressedBrickTreeInner region;
  for (auto& cell : region.contents) cell = voxel::compression_as::Homogenous{7};
  region.mask = ~std::uint64_t{0};
  region.extents = {256, 256, 256};
  for (int i = 0; i < 2000; ++i) entries.push_back({chunk::RegionKey{256 * i, 0, 0, 8, {}}, region});
  const WorldSource source{WorldSource::LoadFile{
      "bricktree_map", std::make_shared<const std::vector<std::uint8_t>>(generation::map::write_map(entries))}};
  const WorldBuilder builder = [](const WorldSource& s, bool swap_yz, std::uint32_t scale, base::Progress& progress) {
    return build_generator(s, swap_yz, scale, progress);
  };

  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::TaskExecutor>(),
                framework::InstallSystem::of<BuildOutcomes>());
  constexpr int kRounds = 30;
  constexpr int kBuildsPerRound = 3;
  const auto delivered = [&context] {
    const BuildOutcomes& outcomes = *context.get<BuildOutcomes>();
    return outcomes.worlds + outcomes.stopped;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int before = delivered();
    const int worlds_before = context.get<BuildOutcomes>()->worlds;
    framework::CancelFlag cancel = framework::make_cancel_flag();
    std::vector<std::shared_ptr<WorldBuild>> builds;
    for (int i = 0; i < kBuildsPerRound; ++i) {
      builds.push_back(spawn_world_build(*context.get<framework::TaskExecutor>(), cancel, source, false, 0, builder));
    }
    // The menu watches the first, stops the second part-way, and every fifth round goes away altogether.
    std::uint64_t seen = 0;
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t done = builds[0]->progress.done.load();
      EXPECT_GE(done, seen);
      seen = done;
      context.flush(framework::PollTasks{});
      if (i == round % 10) builds[1]->progress.request_stop();
    }
    const bool menu_left = round % 5 == 4;
    if (menu_left) {
      cancel->store(true);
      for (auto& build : builds) build->progress.request_stop();
    }
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (context.get<framework::TaskExecutor>()->live_tasks() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << context.get<framework::TaskExecutor>()->live_tasks() << " tasks still live";
      context.flush(framework::PollTasks{});
      std::this_thread::yield();
    }
    if (menu_left) {
      EXPECT_LE(delivered() - before, kBuildsPerRound);
    } else {
      // Each build once: the two never stopped with their world.
      EXPECT_EQ(delivered() - before, kBuildsPerRound);
      EXPECT_GE(context.get<BuildOutcomes>()->worlds - worlds_before, 2);
    }
  }
}

}  // namespace
}  // namespace main_menu
