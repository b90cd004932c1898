// A player's input, starting on the program's own first window (960 x 540): "Play" in view and pressed without
// scrolling, taps of keys shorter than a frame acting once, and clicks with the pointer locked staying in the game
// while the hidden pointer lies over the side panel's "Main menu".
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "game/client/native/e2e/scenario.h"

namespace client::native::testing {
namespace {

// "Play" as the first screen shows it, pressed with no scrolling before, then the hosted built-in world.
bool host_from_first_screen(ProgramRun& run) {
  const auto play = run.wait_for_item("Play", "button", kStepTimeout);
  return play && run.click(*play) &&
         run.wait_for_frame([](const ProbeFrame& f) { return f.has("Loading..."); }, kStepTimeout) &&
         run.wait_for_frame(in_game, kStartTimeout);
}

// Down and up within one xdotool call, milliseconds apart: far shorter than a frame on the CPU renderer.
bool tap_key(const std::string& key) {
  return hal::testing::run_command("xdotool keydown " + key + " keyup " + key).status == 0;
}

// Where the X pointer is, in screen coordinates.
std::string pointer_location() {
  return hal::testing::run_command("xdotool getmouselocation --shell | head -2 | tr '\\n' ' '").output;
}

TEST(PlayerInput, PlayIsInViewOnTheFirstWindowAndTapsActOnce) {
  hal::testing::Xvfb xvfb;
  auto run = start_at_first_window("first-window");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const PixelRect window = run->window_rect();
  ASSERT_EQ(window.width, kFirstWidth);
  ASSERT_EQ(window.height, kFirstHeight);

  // "Play" lies inside the World Select window and inside the program's window, as first shown.
  const auto first = run->wait_for_frame(
      [](const ProbeFrame& f) { return f.has("World Select", "window") && f.has("Play", "button"); }, kStepTimeout);
  ASSERT_TRUE(first) << describe(*run);
  const ProbedItem* panel = first->find("World Select", "window");
  const ProbedItem* play = first->find("Play", "button");
  EXPECT_GE(play->y0, panel->y0);
  EXPECT_LE(play->y1, panel->y1);
  EXPECT_LE(panel->y1, kFirstHeight);
  EXPECT_GE(play->x0, 0);
  EXPECT_LE(play->x1, kFirstWidth);
  ASSERT_TRUE(host_from_first_screen(*run)) << describe(*run);

  // A tap of G swaps the material once: red to green, and green it stays.
  ASSERT_TRUE(run->wait_for_frame(
      [](const ProbeFrame& f) { return in_game(f) && debug_row(f, "Placing: ") == "Placing: Red light"; },
      kStepTimeout))
      << describe(*run);
  ASSERT_TRUE(run->wait_frames(2, kStepTimeout));
  ASSERT_TRUE(tap_key("g"));
  EXPECT_TRUE(run->wait_for_frame(
      [](const ProbeFrame& f) { return debug_row(f, "Placing: ") == "Placing: Green light"; }, kStepTimeout))
      << describe(*run);
  ASSERT_TRUE(run->wait_frames(4, kStepTimeout));
  EXPECT_EQ(debug_row(run->log().latest_frame(), "Placing: "), "Placing: Green light");

  // A tap of T frees the pointer: the cursor comes back at the window's corner, where the game's lock found it.
  const std::string corner = "X=" + std::to_string(window.x) + " Y=" + std::to_string(window.y) + " ";
  ASSERT_NE(pointer_location(), corner);
  ASSERT_TRUE(tap_key("t"));
  bool freed = false;
  for (int frame = 0; frame < 20 && !freed; ++frame) {
    ASSERT_TRUE(run->wait_frames(1, kStepTimeout));
    freed = pointer_location() == corner;
  }
  EXPECT_TRUE(freed) << pointer_location() << "\n" << describe(*run);

  // Free, the pointer is the GUI's: "Settings" opens its window.
  const auto settings = run->wait_for_item("Settings", "button", kStepTimeout);
  ASSERT_TRUE(settings && run->click(*settings)) << describe(*run);
  EXPECT_TRUE(run->wait_for_frame([](const ProbeFrame& f) { return f.has("Settings", "window"); }, kStepTimeout))
      << describe(*run);
}

TEST(PlayerInput, LockedClicksOverMainMenuDestroyTerrainAndStayInTheGame) {
  hal::testing::Xvfb xvfb;
  auto run = start_at_first_window("locked-clicks");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(host_from_first_screen(*run)) << describe(*run);
  // Flying to the ground needs frames well under a second (a frame moves the player by its whole length): a smaller
  // window renders faster, yet wide enough that the debug window leaves the side panel's buttons uncovered.
  ASSERT_TRUE(run->place_window({0, 0, 680, 360})) << describe(*run);
  ASSERT_TRUE(run->wait_for_frame(
      [](const ProbeFrame& f) { return in_game(f) && f.find("Side panel", "window")->x1 == 680; }, kStepTimeout))
      << describe(*run);
  const PixelRect window = run->window_rect();

  // Locked from the start: down near the ground, looking at it.
  ASSERT_TRUE(look_at_ground_in_reach(*run)) << describe(*run);

  // Freed, the pointer goes over "Main menu"; locked there, the hidden pointer stays over the button.
  ASSERT_TRUE(run->press_key("t")) << describe(*run);
  const auto main_menu = run->wait_for_item("Main menu", "button", kStepTimeout);
  ASSERT_TRUE(main_menu && run->move_pointer(main_menu->centre_x(), main_menu->centre_y())) << describe(*run);
  ASSERT_TRUE(run->press_key("t")) << describe(*run);
  ASSERT_TRUE(run->wait_frames(3, kStepTimeout));
  const auto before = run->screenshot("before-clicks");

  // Clicks held over frames, the way a player destroys: each one the game's, none the button's.
  for (int click = 0; click < 4; ++click) {
    ASSERT_TRUE(run->mouse_down(1) && run->wait_frames(2, kStepTimeout) && run->mouse_up(1)) << click;
    ASSERT_TRUE(run->wait_frames(2, kStepTimeout)) << click;
    const ProbeFrame& now = run->log().latest_frame();
    ASSERT_TRUE(in_game(now) && !now.has("Loading...")) << "click " << click << " left the game\n" << describe(*run);
  }
  ASSERT_TRUE(run->wait_frames(6, kStepTimeout));
  const auto after = run->screenshot("after-clicks");
  ASSERT_TRUE(before && after);
  // The camera looks through the window's centre (the side panel lies over the picture's right).
  const PixelRect centre{window.x + window.width / 2 - 80, window.y + window.height / 2 - 80, 160, 160};
  EXPECT_GT(before->changed_share(*after, centre, 24), 0.02) << "the clicks destroyed nothing";
  EXPECT_FALSE(run->log().find("Server stopped."));

  // Freed, the cursor comes back over "Main menu", and the GUI has it again: a click there leaves the game.
  ASSERT_TRUE(run->press_key("t")) << describe(*run);
  ASSERT_TRUE(run->click(*main_menu)) << describe(*run);
  EXPECT_TRUE(run->wait_for_frame([](const ProbeFrame& f) { return f.has("World Select", "window"); }, kStepTimeout))
      << describe(*run);
}

}  // namespace
}  // namespace client::native::testing
