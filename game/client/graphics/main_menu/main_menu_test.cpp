// The main menu's state, its errors and hosting a game on a real server thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "game/client/graphics/main_menu/main_menu_panel.h"
#include "game/client/graphics/main_menu/main_menu_test_support.h"
#include "game/generation/model/model_fixtures.h"
#include "game/lab/builtin_model.h"
#include "game/timing/clock.h"

namespace main_menu {
namespace {

using testing_support::MenuFixture;
using MainMenu = MenuFixture;

FileBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A world builder that holds each build back until the test lets it go or the build is asked to stop, noting the
// thread it ran on; a released build builds the real world. Shared with the build's thread, which may outlive a test
// that failed.
class HeldBuilder : public std::enable_shared_from_this<HeldBuilder> {
 public:
  WorldBuilder builder() {
    return [self = shared_from_this()](const WorldSource& source, bool swap_yz, std::uint32_t scale_shift,
                                       base::Progress& progress) -> BuildResult {
      std::unique_lock lock(self->mutex_);
      ++self->started_;
      self->thread_ = std::this_thread::get_id();
      self->changed_.notify_all();
      // A stop request notifies nobody: look at it every millisecond.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!self->released_ && !progress.stop_requested() && std::chrono::steady_clock::now() < end)
        self->changed_.wait_for(lock, std::chrono::milliseconds(1));
      const bool released = self->released_;
      lock.unlock();
      BuildResult result = released && !progress.stop_requested()
                               ? build_generator(source, swap_yz, scale_shift, progress)
                               : BuildResult(base::Err(std::string(kBuildStopped)));
      lock.lock();
      ++self->finished_;
      self->changed_.notify_all();
      return result;
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (at most ten seconds) until `n` builds have started, or finished.
  bool started(int n = 1) { return wait([&] { return started_ >= n; }); }
  bool finished(int n = 1) { return wait([&] { return finished_ >= n; }); }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int started_ = 0;
  int finished_ = 0;
  std::thread::id thread_;
};

// A free loopback port, found by binding port 0.
std::uint16_t free_port() {
  auto listener = network::tcp::listen(network::tcp::SocketAddress::loopback(0), 1);
  EXPECT_TRUE(listener);
  return listener ? network::tcp::local_address(*listener)->port() : 0;
}

TEST_F(MainMenu, StartsWithItsDefaultChoicesAndDrawsThePanelEveryFrame) {
  const MenuChoices& start = context.get<testing_support::Menu>()->choices();
  EXPECT_TRUE(start.world_source.is_built_in());
  EXPECT_EQ(world_source_label(start.world_source), lab::kBuiltinModelName);
  EXPECT_TRUE(start.swap_yz);
  EXPECT_EQ(start.scale_shift, 0u);
  EXPECT_EQ(start.host_port, "9091");
  EXPECT_EQ(start.join_address, "127.0.0.1:9091");
  EXPECT_FALSE(start.open_to_tcp);
  EXPECT_TRUE(start.error_text.empty());
  EXPECT_FALSE(loading());
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(panel_frames, 3);
  EXPECT_FALSE(joiner_installed());
}

// The menu's own drawing into the overlay's GUI frame: its colour over the whole screen on the background layer,
// the "World Select" window with the real panel, whose "Play" hosts the built-in world, then the centred "Loading"
// window alone while the start is under way and the game runs.
TEST_F(MainMenu, DrawsItsColourAndTheWorldSelectWindowThenLoadingOncePlayIsPressed) {
  using graphics::ui_overlay::HeadlessOverlay;
  // A copy of the last frame's widgets.
  const auto probe = [this] { return context.get<HeadlessOverlay>()->probe(); };
  const auto painted_screen = [this] {
    bool top_left = false;
    bool bottom_right = false;
    for (const ImDrawVert& vertex : context.get<HeadlessOverlay>()->background()) {
      if (vertex.col != kMenuBackground) continue;
      top_left |= vertex.pos.x <= 0.0f && vertex.pos.y <= 0.0f;
      bottom_right |= vertex.pos.x >= 1280.0f && vertex.pos.y >= 800.0f;
    }
    return top_left && bottom_right;
  };
  context.get_mut<testing_support::Menu>()->set_panel(
      make_world_select_panel(context.get<HeadlessOverlay>()->gui_context(), {}));
  frame();
  frame();
  EXPECT_TRUE(painted_screen());
  graphics::ui_overlay::GuiProbe seen = probe();
  EXPECT_TRUE(seen.has(kWorldSelectWindow, "window"));
  EXPECT_FALSE(seen.has(kLoadingWindow, "window"));
  const graphics::ui_overlay::ProbedWidget* play = seen.find("Play", "button");
  ASSERT_NE(play, nullptr);

  // Input reaches the GUI when the next frame begins: two frames for each step of the click.
  ImGuiIO& io = context.get_mut<HeadlessOverlay>()->gui().io();
  io.MousePos = play->centre();
  frame();
  frame();
  io.MouseDown[0] = true;
  frame();
  frame();
  io.MouseDown[0] = false;
  frame();
  frame();
  ASSERT_TRUE(frames_until([this] { return host_running(); }));
  EXPECT_TRUE(loading());
  ASSERT_EQ(launched_modes.size(), 1u);

  // A new window fitted to its content settles in two frames.
  frame();
  frame();
  EXPECT_TRUE(painted_screen());
  seen = probe();
  EXPECT_FALSE(seen.has(kWorldSelectWindow, "window"));
  EXPECT_FALSE(seen.has("Play", "button"));
  const graphics::ui_overlay::ProbedWidget* window = seen.find(kLoadingWindow, "window");
  ASSERT_NE(window, nullptr);
  EXPECT_NEAR(window->centre().x, 640.0f, 1.0f);
  EXPECT_NEAR(window->centre().y, 400.0f, 1.0f);
  const graphics::ui_overlay::ProbedWidget* text = seen.find(kLoadingText, "label");
  ASSERT_NE(text, nullptr);
  // At the large size: taller than a line of the regular font.
  EXPECT_GE(text->max.y - text->min.y, graphics::ui_overlay::kLargeFontSize);
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  EXPECT_TRUE(probe().has(kLoadingText, "label"));
}

TEST_F(MainMenu, PlayHostsTheBuiltInWorldUntilTheServerAdmitsThePlayer) {
  play();
  EXPECT_TRUE(loading());
  ASSERT_TRUE(frames_until([this] { return host_running(); }));
  ASSERT_EQ(launched_ports.size(), 1u);
  EXPECT_EQ(launched_ports[0], std::nullopt);  // not opened to TCP
  EXPECT_EQ(launched_modes[0], 3);             // a bricktree map
  EXPECT_EQ(connections(), 1);
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  // The loading state holds while the game runs: the panel is not drawn and Play cannot be pressed again.
  const int drawn = panel_frames;
  press_play = true;
  frame();
  EXPECT_EQ(panel_frames, drawn);
  EXPECT_EQ(launched_ports.size(), 1u);
}

// A hosted game that ended with an error (its server dropped the player) stops its server, so the loading window
// gives way to the menu with the error line once the server has stopped.
TEST_F(MainMenu, AnErrorAfterHostingStopsTheServerAndTheMenuReturns) {
  play();
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  context.flush(ShowMenuError{"The channel was closed."});
  EXPECT_EQ(context.get<client::host::LocalGameHost>()->state(), client::host::HostState::Stopping);
  // A second error while the stop is on its way (the player's channel closing too) asks for no second stop.
  context.flush(ShowMenuError{"The channel was closed."});
  EXPECT_EQ(context.get<client::host::LocalGameHost>()->state(), client::host::HostState::Stopping);
  const int drawn = panel_frames;
  ASSERT_TRUE(frames_until([this] { return !host_running(); }));
  frame();
  EXPECT_GT(panel_frames, drawn);
  EXPECT_EQ(error_text(), "The channel was closed.");
  // An error with no game running stops nothing.
  context.flush(ShowMenuError{"Could not find network address."});
  EXPECT_EQ(context.get<client::host::LocalGameHost>()->state(), client::host::HostState::Idle);
}

TEST_F(MainMenu, PlayHostsALoadedModelFile) {
  context.flush(ModelFileLoaded{"magicavoxel", share(generation::map::fixtures::three_vox())});
  play();
  ASSERT_TRUE(frames_until([this] { return host_running() || !loading(); }));
  EXPECT_TRUE(error_text().empty()) << error_text();
  ASSERT_EQ(launched_modes.size(), 1u);
  EXPECT_EQ(launched_modes[0], 4);  // the model reader's loader
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
}

TEST_F(MainMenu, AWorldOpenedToTcpAcceptsConnectionsOnItsPort) {
  const std::uint16_t port = free_port();
  choices().open_to_tcp = true;
  choices().host_port = "+0" + std::to_string(port);
  play();
  ASSERT_TRUE(frames_until([this] { return host_running(); }));
  ASSERT_EQ(launched_ports.size(), 1u);
  EXPECT_EQ(launched_ports[0], port);
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  bool connected = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!connected && std::chrono::steady_clock::now() < end) {
    connected = static_cast<bool>(
        network::tcp::connect(network::tcp::SocketAddress::loopback(port), std::chrono::milliseconds(1000)));
    if (!connected) frame();
  }
  EXPECT_TRUE(connected);
}

TEST_F(MainMenu, APortThatIsNotAPortStartsNothing) {
  for (const char* text : {"65536", "-1", " 9091", "", "0"}) {
    choices().open_to_tcp = true;
    choices().host_port = text;
    play();
    EXPECT_EQ(error_text(), kInvalidPort) << '"' << text << '"';
    EXPECT_FALSE(loading());
    EXPECT_FALSE(host_running());
    EXPECT_FALSE(joiner_installed());
  }
}

// The port is a port, but another program listens on it: the player is told why, no server thread starts, and
// the menu stays, ready for another port.
TEST_F(MainMenu, APortInUseIsTheErrorLineAndStartsNothing) {
  auto holder = network::tcp::listen(network::tcp::SocketAddress::loopback(0), 1);
  ASSERT_TRUE(holder);
  const std::uint16_t port = network::tcp::local_address(*holder)->port();
  choices().open_to_tcp = true;
  choices().host_port = std::to_string(port);
  play();
  ASSERT_TRUE(frames_until([this] { return !loading(); }));
  EXPECT_EQ(error_text(), fmt::format("Could not open the world to TCP on port {}: Address already in use", port));
  EXPECT_FALSE(host_running());
  EXPECT_FALSE(joiner_installed());
  EXPECT_TRUE(launched_ports.empty());
  EXPECT_EQ(context.get<framework::PeerPool>()->peer_count(), 0u);
  frame();
  EXPECT_FALSE(context.get<testing_support::Menu>()->shows_loading());

  // Once the port is free, the same choice hosts on it.
  holder->close();
  play();
  ASSERT_TRUE(frames_until([this] { return !launched_ports.empty(); }));
  ASSERT_EQ(launched_ports.size(), 1u);
  EXPECT_EQ(launched_ports[0], port);
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
}

TEST_F(MainMenu, AModelThatDoesNotReadIsAnErrorLineAndKeepsTheChoice) {
  choices().world_source = WorldSource{WorldSource::LoadFile{}};  // "Load file" without a file
  play();
  ASSERT_TRUE(frames_until([this] { return !loading(); }));
  EXPECT_EQ(error_text(), "The provided model file could not be parsed.\nUnrecognized format.");
  EXPECT_FALSE(loading());
  ASSERT_NE(choices().world_source.file(), nullptr);

  // A new error replaces the old one.
  const FileBytes bytes = share({1, 2, 3, 4, 5});
  choices().world_source = WorldSource{WorldSource::LoadFile{"bricktree_map", bytes}};
  play();
  ASSERT_TRUE(frames_until([this] { return !loading(); }));
  EXPECT_EQ(error_text(),
            "The provided model file could not be parsed.\nInvalid bricktree map: Io(Kind(UnexpectedEof))");
  EXPECT_FALSE(loading());
  ASSERT_NE(choices().world_source.file(), nullptr);
  EXPECT_EQ(choices().world_source.file()->bytes, bytes);
  EXPECT_FALSE(host_running());
  EXPECT_FALSE(joiner_installed());
}

TEST_F(MainMenu, ALoadedModelBecomesTheChoiceAndTheLastOneWins) {
  choices().world_source = WorldSource{WorldSource::TcpMultiplayer{}};
  choices().error_text = "earlier";
  const FileBytes first = share({1});
  const FileBytes second = share({2});
  context.flush(ModelFileLoaded{"magicavoxel", first}, ModelFileLoaded{"gvox", second});
  const WorldSource::LoadFile* file = choices().world_source.file();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->format, "gvox");
  EXPECT_EQ(file->bytes, second);  // shared, not copied
  EXPECT_EQ(error_text(), "earlier");
}

TEST_F(MainMenu, AnErrorBringsTheMenuBackAndLeavingTheMenuCancelsItsTasks) {
  choices().world_source = WorldSource{WorldSource::TcpMultiplayer{}};
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  context.get_mut<testing_support::Menu>()->set_join_connector([released](const std::string&) -> JoinResult {
    released.wait_for(std::chrono::seconds(10));
    return base::Err(std::string("held back"));
  });
  play();
  EXPECT_TRUE(context.get<testing_support::Menu>()->shows_loading());
  context.flush(ShowMenuError{"The server went away."});
  EXPECT_FALSE(loading());
  EXPECT_EQ(error_text(), "The server went away.");

  const framework::CancelFlag flag = context.get<testing_support::Menu>()->task_cancel_flag();
  EXPECT_FALSE(flag->load());
  context.flush(framework::UninstallSystem::of<testing_support::Menu>());
  EXPECT_TRUE(flag->load());
  release->set_value();
  frame();
  EXPECT_EQ(context.get<framework::TaskExecutor>()->live_tasks(), 0u);
}

// Reading the world happens on a thread of its own: the menu keeps drawing its loading window frame after frame while
// the build is held back, and the game starts only once the world is there.
TEST_F(MainMenu, TheWorldIsBuiltOffTheMainThreadWhileTheMenuKeepsDrawing) {
  using graphics::ui_overlay::HeadlessOverlay;
  auto held = std::make_shared<HeldBuilder>();
  context.get_mut<testing_support::Menu>()->set_world_builder(held->builder());
  play();
  ASSERT_TRUE(held->started());
  EXPECT_NE(held->thread(), std::this_thread::get_id());
  for (int i = 0; i < 5; ++i) {
    frame();
    EXPECT_TRUE(context.get<HeadlessOverlay>()->probe().has(kLoadingText, "label"));
  }
  EXPECT_TRUE(loading());
  EXPECT_FALSE(host_running());
  EXPECT_FALSE(joiner_installed());
  held->release();
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  ASSERT_EQ(launched_modes.size(), 1u);
  EXPECT_EQ(launched_modes[0], 3);
  EXPECT_EQ(context.get<testing_support::Menu>()->world_build(), nullptr);
}

// A build that has taken a second or more shows its regions read of regions under "Loading...", as they change;
// a shorter one shows "Loading..." alone.
TEST_F(MainMenu, ALoadOverASecondShowsItsRegionsDoneOfRegions) {
  using graphics::ui_overlay::HeadlessOverlay;
  auto clock = std::make_shared<timing::ManualClock>();
  context.get_mut<timing::ClockSource>()->set_clock(clock);
  auto held = std::make_shared<HeldBuilder>();
  context.get_mut<testing_support::Menu>()->set_world_builder(held->builder());
  const auto labels = [this] {
    std::vector<std::string> texts;
    for (const auto& widget : context.get<HeadlessOverlay>()->probe().widgets())
      if (widget.kind == "label") texts.push_back(widget.label);
    return texts;
  };
  play();
  ASSERT_TRUE(held->started());
  base::Progress& progress = context.get<testing_support::Menu>()->world_build()->progress;
  progress.total = 120;
  progress.done = 37;
  frame();
  EXPECT_EQ(labels(), std::vector<std::string>{kLoadingText});
  clock->advance(timing::Duration::from_millis(999));
  frame();
  EXPECT_EQ(labels(), std::vector<std::string>{kLoadingText});
  clock->advance(timing::Duration::from_millis(1));
  frame();
  EXPECT_EQ(labels(), (std::vector<std::string>{kLoadingText, "37 of 120 regions"}));
  progress.done = 38;
  frame();
  EXPECT_EQ(labels(), (std::vector<std::string>{kLoadingText, "38 of 120 regions"}));
  held->release();
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  // The game's own loading shows no count.
  EXPECT_EQ(labels(), std::vector<std::string>{kLoadingText});
}

// Leaving the menu asks the build under way to stop; nothing it built is hosted.
TEST_F(MainMenu, LeavingTheMenuStopsTheWorldBuildAndHostsNothing) {
  auto held = std::make_shared<HeldBuilder>();
  context.get_mut<testing_support::Menu>()->set_world_builder(held->builder());
  play();
  ASSERT_TRUE(held->started());
  const std::shared_ptr<WorldBuild> build = context.get<testing_support::Menu>()->world_build();
  ASSERT_NE(build, nullptr);
  context.flush(framework::UninstallSystem::of<testing_support::Menu>());
  EXPECT_TRUE(build->progress.stop_requested());
  ASSERT_TRUE(held->finished());
  frame();
  EXPECT_EQ(context.get<framework::TaskExecutor>()->live_tasks(), 0u);
  EXPECT_TRUE(launched_modes.empty());
  EXPECT_FALSE(joiner_installed());
}

// An error line that arrives while the world is being built brings the menu back: the build is given up, its world
// (done in the same frame) is not hosted, its end does not touch the error line, and Play starts a fresh build.
TEST_F(MainMenu, AnErrorLineDuringABuildGivesItUpAndPlayStartsAFreshOne) {
  auto held = std::make_shared<HeldBuilder>();
  context.get_mut<testing_support::Menu>()->set_world_builder(held->builder());
  play();
  ASSERT_TRUE(held->started());
  const std::shared_ptr<WorldBuild> first = context.get<testing_support::Menu>()->world_build();
  context.flush(ShowMenuError{"The server went away."});
  held->release();
  ASSERT_TRUE(held->finished());
  const int drawn = panel_frames;
  frame();
  EXPECT_GT(panel_frames, drawn);
  EXPECT_TRUE(first->progress.stop_requested());
  EXPECT_EQ(context.get<testing_support::Menu>()->world_build(), nullptr);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(launched_modes.empty());
  EXPECT_FALSE(joiner_installed());
  EXPECT_EQ(error_text(), "The server went away.");

  play();
  ASSERT_TRUE(held->started(2));
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  EXPECT_EQ(launched_modes.size(), 1u);
}

// A build given up on ends on its own time: its end, arriving while a fresh build is under way, neither shows an
// error line nor ends the fresh build's wait.
TEST_F(MainMenu, TheEndOfABuildGivenUpOnLeavesTheFreshBuildAlone) {
  auto held = std::make_shared<HeldBuilder>();
  context.get_mut<testing_support::Menu>()->set_world_builder(held->builder());
  play();
  ASSERT_TRUE(held->started());
  context.flush(ShowMenuError{"The server went away."});
  frame();  // the menu is back and gives the build up: it ends stopped
  play();
  ASSERT_TRUE(held->started(2));
  ASSERT_TRUE(held->finished(1));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(loading());
  EXPECT_NE(context.get<testing_support::Menu>()->world_build(), nullptr);
  EXPECT_EQ(error_text(), "The server went away.");
  held->release();
  ASSERT_TRUE(frames_until([this] { return admissions() > 0; }));
  EXPECT_EQ(launched_modes.size(), 1u);
}

}  // namespace
}  // namespace main_menu
