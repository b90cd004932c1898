// The main menu as a player meets it: its first screen, and every way "Play" is refused with a line of text.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "game/client/native/e2e/scenario.h"

namespace client::native::testing {
namespace {

TEST(Menu, FirstScreenShowsTheDefaultsAndRefusesLoadFileWithoutAFile) {
  hal::testing::Xvfb xvfb;
  auto run = start_at_menu("menu-first-screen");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto frame = run->wait_for_frame([](const ProbeFrame& f) { return f.has("World Select", "window"); },
                                         kStepTimeout);
  ASSERT_TRUE(frame) << describe(*run);
  const ProbedItem* world = frame->find("World", "combo");
  const ProbedItem* tcp = frame->find("Open world to TCP", "checkbox");
  const ProbedItem* port = frame->find("port", "text_field");
  ASSERT_TRUE(world && tcp && port) << describe(*run);
  EXPECT_EQ(world->value, "Brickvale");
  EXPECT_EQ(tcp->value, "false");
  EXPECT_EQ(port->value, "9091");
  EXPECT_FALSE(frame->has("address", "text_field"));
  EXPECT_EQ(error_line(*frame), "");

  // The background behind the window: the corner pixels, away from the World Select window.
  const auto shot = run->screenshot("menu");
  ASSERT_TRUE(shot);
  const PixelRect window = run->window_rect();
  const ProbedItem* panel = frame->find("World Select", "window");
  for (const auto& [x, y] : {std::pair{2, 2}, std::pair{window.width - 3, window.height - 3}}) {
    if (x >= panel->x0 && x <= panel->x1 && y >= panel->y0 && y <= panel->y1) continue;
    EXPECT_TRUE(near(shot->pixel(window.x + x, window.y + y), kMenuBackground, 8))
        << "at " << x << ", " << y << ": " << to_string(shot->pixel(window.x + x, window.y + y));
  }

  // "Load file": its options at their defaults, and "Play" without a file is an error line, not a game.
  ASSERT_TRUE(choose(*run, "World", "Load file")) << describe(*run);
  const auto file = run->wait_for_item("Choose file...", "button", kStepTimeout);
  ASSERT_TRUE(file) << describe(*run);
  const auto options = run->wait_for_frame([](const ProbeFrame& f) { return f.has("Scale", "combo"); }, kStepTimeout);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->find("Swap y and z axes", "checkbox")->value, "true");
  EXPECT_EQ(options->find("Scale", "combo")->value, "x1");
  ASSERT_TRUE(press_play(*run)) << describe(*run);
  const auto refused = run->wait_for_frame([](const ProbeFrame& f) { return !error_line(f).empty(); }, kStepTimeout);
  ASSERT_TRUE(refused) << describe(*run);
  EXPECT_EQ(error_line(*refused), std::string(kModelNotParsed) + "\nUnrecognized format.");
  EXPECT_EQ(refused->find("World", "combo")->value, "Load file");
}

TEST(Menu, RefusesPortsOutOfRangeAndReportsJoinFailuresWithinASecond) {
  hal::testing::Xvfb xvfb;
  auto run = start_at_menu("menu-refusals");
  ASSERT_FALSE(::testing::Test::HasFailure());

  const auto tcp = run->wait_for_item("Open world to TCP", "checkbox", kStepTimeout);
  ASSERT_TRUE(tcp && run->click(*tcp)) << describe(*run);
  ASSERT_TRUE(run->wait_for_frame(
      [](const ProbeFrame& f) { return f.has("Open world to TCP") && f.find("Open world to TCP")->value == "true"; },
      kStepTimeout))
      << describe(*run);
  for (const char* port : {"65536", "0"}) {
    const auto field = run->wait_for_item("port", "text_field", kStepTimeout);
    ASSERT_TRUE(field && run->replace_field_text(*field, port)) << describe(*run);
    ASSERT_TRUE(run->wait_for_frame([&](const ProbeFrame& f) { return f.find("port")->value == port; }, kStepTimeout))
        << port << "\n" << describe(*run);
    ASSERT_TRUE(press_play(*run)) << describe(*run);
    // The error line may still be the previous port's: what shows the refusal is that no start follows.
    EXPECT_FALSE(run->wait_for_frame([](const ProbeFrame& f) { return f.has("Loading..."); }, 2s)) << port;
    EXPECT_EQ(error_line(run->log().latest_frame()), "The port must be a number from 1 to 65535.") << port;
  }

  // Joining: an address without a port resolves to nothing; a port nobody listens on is refused, within about a
  // second of the press.
  ASSERT_TRUE(choose(*run, "World", "TCP multiplayer")) << describe(*run);
  const int closed = free_port();
  const std::pair<std::string, std::string> joins[] = {
      {"127.0.0.1", "Could not find network address."},
      {"127.0.0.1:" + std::to_string(closed), "Connection refused"},
  };
  for (const auto& join : joins) {
    const std::string& address = join.first;
    const std::string& reason = join.second;
    const auto field = run->wait_for_item("address", "text_field", kStepTimeout);
    ASSERT_TRUE(field && run->replace_field_text(*field, address)) << describe(*run);
    ASSERT_TRUE(
        run->wait_for_frame([&](const ProbeFrame& f) { return f.find("address")->value == address; }, kStepTimeout))
        << describe(*run);
    const auto play = run->wait_for_item("Play", "button", kStepTimeout);
    ASSERT_TRUE(play && run->move_pointer(play->centre_x(), play->centre_y()));
    ASSERT_TRUE(run->mouse_down(1) && run->wait_frames(2, kStepTimeout));
    // The button acts on its release.
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(run->mouse_up(1));
    const auto failed = run->wait_for_frame([&](const ProbeFrame& f) { return error_line(f) == reason; }, 10s);
    const auto took = std::chrono::steady_clock::now() - pressed;
    ASSERT_TRUE(failed) << address << "\n" << describe(*run);
    EXPECT_LT(took, 2500ms) << address;
  }
}

// On the program's first window: a port another program listens on is typed in and "Play" pressed. The menu says
// why in its error line, no game starts (no loading window, no server), and the menu stays for another try.
TEST(Menu, APortInUseIsToldAndTheMenuStays) {
  hal::testing::Xvfb xvfb;
  const HeldPort held;
  ASSERT_NE(held.port(), 0);
  auto run = start_at_first_window("menu-port-in-use");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const PixelRect window = run->window_rect();
  ASSERT_EQ(window.width, kFirstWidth);
  ASSERT_EQ(window.height, kFirstHeight);

  const auto tcp = run->wait_for_item("Open world to TCP", "checkbox", kStepTimeout);
  ASSERT_TRUE(tcp && run->click(*tcp)) << describe(*run);
  const std::string port = std::to_string(held.port());
  const auto field = run->wait_for_item("port", "text_field", kStepTimeout);
  ASSERT_TRUE(field && run->replace_field_text(*field, port)) << describe(*run);
  ASSERT_TRUE(run->wait_for_frame(
      [&](const ProbeFrame& f) {
        return f.has("port") && f.find("port")->value == port && f.find("Open world to TCP")->value == "true";
      },
      kStepTimeout))
      << describe(*run);
  ASSERT_TRUE(press_play(*run)) << describe(*run);

  const std::string told = "Could not open the world to TCP on port " + port + ": Address already in use";
  const auto refused = run->wait_for_frame([&](const ProbeFrame& f) { return error_line(f) == told; }, kStepTimeout);
  ASSERT_TRUE(refused) << describe(*run);
  // Frames later it is still the menu with the reason, and nothing was started behind it.
  ASSERT_TRUE(run->wait_frames(5, kStepTimeout));
  const ProbeFrame& later = run->log().latest_frame();
  EXPECT_TRUE(later.has("World Select", "window") && later.has("Play", "button")) << describe(*run);
  EXPECT_FALSE(later.has("Loading...")) << describe(*run);
  EXPECT_FALSE(in_game(later));
  EXPECT_EQ(error_line(later), told);
  EXPECT_FALSE(run->log().find("Server started.")) << describe(*run);
}

}  // namespace
}  // namespace client::native::testing
