// The real file dialog on a virtual X server: the task opens zenity, a path typed into it arrives as the chosen
// model, and closing the window is a cancel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "game/client/graphics/main_menu/pick_model_file.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/generation/model/model_fixtures.h"
#include "game/hal/windowing/testing/xvfb.h"

namespace main_menu {
namespace {

using hal::testing::run_command;

class Delivered {
 public:
  static constexpr auto handlers() { return framework::handlers(&Delivered::on_loaded, &Delivered::on_error); }
  void on_loaded(const ModelFileLoaded& event) { loaded.push_back(event); }
  void on_error(const ModelFileUnreadable& error) { errors.push_back(error.message); }
  std::vector<ModelFileLoaded> loaded;
  std::vector<std::string> errors;
};

class ZenityDialog : public testing::Test {
 protected:
  ZenityDialog() {
    context.flush(framework::InstallSystem::of<framework::TaskExecutor>(), framework::InstallSystem::of<Delivered>());
    folder = std::filesystem::temp_directory_path() / ("zenity_dialog_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  ~ZenityDialog() override {
    if (HasFailure()) xvfb.screenshot(hal::testing::artifact_path("zenity_dialog.png"));
    // A dialog left open by a failed test goes with the test's X server.
    std::filesystem::remove_all(folder);
  }

  void spawn() {
    context.get<framework::TaskExecutor>()->spawn(pick_model_file(std::make_shared<ZenityFileDialog>()), cancel);
  }
  std::size_t live_tasks() { return context.get<framework::TaskExecutor>()->live_tasks(); }
  // Polls the task, as frames do, until `done` holds or `bound` has passed.
  template <class F>
  bool poll_until(F done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      context.flush(framework::PollTasks{});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The dialog's window, once it is shown.
  std::string dialog_window() {
    std::string window;
    poll_until(
        [&] {
          window = run_command("xdotool search --onlyvisible --name '^zenity$' | head -n 1").output;
          return !window.empty();
        },
        std::chrono::seconds(30));
    return window;
  }

  hal::testing::Xvfb xvfb;
  framework::Context context;
  framework::CancelFlag cancel = framework::make_cancel_flag();
  std::filesystem::path folder;
};

TEST_F(ZenityDialog, ATypedPathArrivesAsTheChosenModel) {
  const std::vector<std::uint8_t> bytes = generation::map::fixtures::three_vox();
  const std::string path = (folder / "three.vox").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  spawn();
  const std::string window = dialog_window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(live_tasks(), 1u);
  // Ctrl+L opens the location entry; keys typed before it is up are lost, so a busy machine gets further tries.
  const Delivered& delivered = *context.get<Delivered>();
  for (int attempt = 0; attempt < 3 && live_tasks() > 0; ++attempt) {
    EXPECT_EQ(run_command("xdotool windowfocus --sync " + window + " key ctrl+l").status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(run_command("xdotool key ctrl+a type --delay 10 '" + path + "'").status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(run_command("xdotool key Return").status, 0);
    poll_until([&] { return live_tasks() == 0; }, std::chrono::seconds(8));
  }
  ASSERT_TRUE(poll_until([&] { return live_tasks() == 0; }, std::chrono::seconds(20)));
  ASSERT_EQ(delivered.loaded.size(), 1u);
  EXPECT_EQ(delivered.loaded[0].format, "magicavoxel");
  ASSERT_NE(delivered.loaded[0].bytes, nullptr);
  EXPECT_EQ(*delivered.loaded[0].bytes, bytes);
  EXPECT_TRUE(delivered.errors.empty());
}

TEST_F(ZenityDialog, ClosingTheWindowCancels) {
  spawn();
  const std::string window = dialog_window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(hal::testing::send_delete_window(std::stoul(window)));
  ASSERT_TRUE(poll_until([&] { return live_tasks() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(context.get<Delivered>()->loaded.empty());
  EXPECT_TRUE(context.get<Delivered>()->errors.empty());
}

}  // namespace
}  // namespace main_menu
