// The menu's tasks against the threads that answer them: dialogs answered from other threads while files are read
// on theirs, joins connecting on theirs, and menus cancelling their tasks part-way. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "game/client/graphics/main_menu/join.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/client/graphics/main_menu/pick_model_file.h"

namespace main_menu {
namespace {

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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (context.get<framework::TaskExecutor>()->live_tasks() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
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

}  // namespace
}  // namespace main_menu
