// A hosted game of the built-in world, played as a person would: hosted open to TCP, its windows, the pointer,
// looking, moving, editing and the material, a narrow window, and back to the menu once the server stopped.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "game/client/native/e2e/scenario.h"

namespace client::native::testing {
namespace {

// The game's picture: the window left of the side panel.
PixelRect game_view(const PixelRect& window) { return {window.x, window.y, window.width - 250, window.height}; }

TEST(Game, HostsTheBuiltInWorldAndPlaysItUntilTheMenuReturns) {
  hal::testing::Xvfb xvfb;
  auto run = start_at_menu("game");
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Hosted open to TCP on a port given with a plus sign.
  const int port = free_port();
  ASSERT_TRUE(host_open_to_tcp(*run, "+" + std::to_string(port))) << describe(*run);
  EXPECT_TRUE(accepts_connections(port)) << "nothing listens on " << port;

  // A smaller window renders faster (lavapipe traces every pixel), yet wide enough that the debug window (400 wide,
  // 10 from the left) leaves the side panel's buttons uncovered. The side panel keeps to the right edge.
  ASSERT_TRUE(run->place_window({0, 0, 680, 360})) << describe(*run);
  const auto placed = run->wait_for_frame(
      [](const ProbeFrame& f) { return in_game(f) && f.find("Side panel", "window")->x1 == 680; }, kStepTimeout);
  ASSERT_TRUE(placed) << describe(*run);
  const ProbedItem* panel = placed->find("Side panel", "window");
  EXPECT_EQ(panel->x0, 680 - 250);
  EXPECT_EQ(panel->y1, 360);
  EXPECT_EQ(debug_row(*placed, "Placing: "), "Placing: Red light");
  const PixelRect window = run->window_rect();
  ASSERT_TRUE(run->wait_frames(3, kStepTimeout));
  const auto world = run->screenshot("world");
  ASSERT_TRUE(world);

  // The pointer starts locked; T frees it at the window's corner, where the side panel's buttons can be clicked.
  ASSERT_TRUE(run->press_key("t")) << describe(*run);
  EXPECT_EQ(hal::testing::run_command("xdotool getmouselocation --shell | head -2 | tr '\\n' ' '").output,
            "X=" + std::to_string(window.x) + " Y=" + std::to_string(window.y) + " ");
  const auto settings = run->wait_for_item("Settings", "button", kStepTimeout);
  ASSERT_TRUE(settings && run->click(*settings)) << describe(*run);
  ASSERT_TRUE(run->wait_for_frame([](const ProbeFrame& f) { return f.has("Settings", "window"); }, kStepTimeout))
      << describe(*run);
  ASSERT_TRUE(run->click(*settings)) << describe(*run);
  ASSERT_TRUE(run->wait_for_frame([](const ProbeFrame& f) { return in_game(f) && !f.has("Settings", "window"); },
                                  kStepTimeout))
      << describe(*run);

  // Locked again: G swaps the material.
  ASSERT_TRUE(run->move_pointer(window.width / 3, window.height / 2));
  ASSERT_TRUE(run->press_key("t")) << describe(*run);
  ASSERT_TRUE(run->press_key("g")) << describe(*run);
  EXPECT_TRUE(run->wait_for_frame(
      [](const ProbeFrame& f) { return debug_row(f, "Placing: ") == "Placing: Green light"; }, kStepTimeout))
      << describe(*run);

  // Down near the ground and a look at it: the picture turns from sky to ground.
  const auto before_look = run->screenshot("before-look");
  ASSERT_TRUE(look_at_ground_in_reach(*run)) << describe(*run);
  ASSERT_TRUE(run->wait_frames(3, kStepTimeout));
  const auto after_look = run->screenshot("after-look");
  ASSERT_TRUE(before_look && after_look);
  EXPECT_GT(before_look->changed_share(*after_look, game_view(window), 24), 0.05);

  // Destroying and building change what the centre of the view shows.
  // The camera looks through the window's centre (the side panel lies over the picture).
  const PixelRect centre{window.x + window.width / 2 - 80, window.y + window.height / 2 - 80, 160, 160};
  for (const auto& [button, step] : {std::pair{1, "destroy"}, std::pair{3, "build"}}) {
    ASSERT_TRUE(run->wait_frames(3, kStepTimeout));
    const auto before = run->screenshot(std::string("before-") + step);
    ASSERT_TRUE(run->mouse_down(button) && run->wait_frames(2, kStepTimeout) && run->mouse_up(button));
    ASSERT_TRUE(run->wait_frames(6, kStepTimeout));
    const auto after = run->screenshot(step);
    ASSERT_TRUE(before && after);
    EXPECT_GT(before->changed_share(*after, centre, 24), 0.02) << step;
  }

  // W moves the player along the view at about 64.8 voxels a second.
  ASSERT_TRUE(run->key_down("w"));
  ASSERT_TRUE(run->wait_frames(2, kStepTimeout));
  const auto from = debug_position(run->log().latest_frame());
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(run->wait_frames(1, kStepTimeout));
  const auto to = debug_position(run->log().latest_frame());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(run->key_up("w"));
  ASSERT_TRUE(from && to);
  const double moved = std::hypot((*to)[0] - (*from)[0], (*to)[1] - (*from)[1], (*to)[2] - (*from)[2]);
  EXPECT_NEAR(moved / seconds, 64.8, 25.0) << moved << " voxels in " << seconds << " s\n" << describe(*run);

  // A window narrower than the side panel: the panel takes its whole width.
  ASSERT_TRUE(run->press_key("t")) << describe(*run);
  ASSERT_TRUE(run->place_window({0, 0, 200, 400})) << describe(*run);
  const auto narrow = run->wait_for_frame(
      [](const ProbeFrame& f) { return in_game(f) && f.find("Side panel", "window")->x1 == 200; }, kStepTimeout);
  ASSERT_TRUE(narrow) << describe(*run);
  EXPECT_EQ(narrow->find("Side panel", "window")->x0, 0);
  ASSERT_TRUE(run->place_window({0, 0, 1280, 800})) << describe(*run);

  // "Main menu": the loading window until the server has stopped, then the menu as it first was.
  const auto main_menu = run->wait_for_item("Main menu", "button", kStepTimeout);
  const std::size_t lines_before = run->log().lines().size();
  ASSERT_TRUE(main_menu && run->click(*main_menu)) << describe(*run);
  const auto loading = run->wait_for_frame([](const ProbeFrame& f) { return f.has("Loading..."); }, kStepTimeout);
  const auto stopped = run->wait_for_line("Server stopped.", kStepTimeout, lines_before);
  const auto menu = run->wait_for_frame([](const ProbeFrame& f) { return f.has("World Select", "window"); },
                                        kStepTimeout);
  ASSERT_TRUE(loading && stopped && menu) << describe(*run);
  const std::string& stopped_line = run->log().lines()[*stopped];
  const std::string stopped_at = stopped_line.substr(0, stopped_line.find(' '));
  // The host learns of the stop a frame or more after the server logged it.
  EXPECT_LT(loading->time, menu->time);
  EXPECT_GT(menu->time, stopped_at);
  EXPECT_EQ(menu->find("World", "combo")->value, "Brickvale");
  EXPECT_EQ(menu->find("Open world to TCP", "checkbox")->value, "false");
  EXPECT_EQ(menu->find("port", "text_field")->value, "9091");
  EXPECT_EQ(error_line(*menu), "");
}

}  // namespace
}  // namespace client::native::testing
