// Two players over loopback TCP: A hosts open to TCP, B joins; each sees the other, an edit of A's reaches B's
// picture, and B returns to the menu with the reason when A's program closes.
#include <string>

#include <gtest/gtest.h>

#include "game/client/native/e2e/scenario.h"

namespace client::native::testing {
namespace {

int entity_count(const ProbeFrame& frame) {
  int count = -1;
  std::sscanf(debug_row(frame, "Entities: ").c_str(), "Entities: %d", &count);
  return count;
}

TEST(Multiplayer, TwoPlayersShareTheWorldUntilTheHostCloses) {
  hal::testing::Xvfb xvfb;
  const int port = free_port();
  auto a = start_at_menu("multiplayer-a");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(host_open_to_tcp(*a, std::to_string(port))) << describe(*a);
  // Side by side, small: both programs render on the same processor.
  ASSERT_TRUE(a->place_window({0, 0, 640, 360})) << describe(*a);
  const auto alone = a->wait_for_frame([](const ProbeFrame& f) { return entity_count(f) > 0; }, kStepTimeout);
  ASSERT_TRUE(alone) << describe(*a);

  auto b = start_at_menu("multiplayer-b");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(join_over_tcp(*b, "127.0.0.1:" + std::to_string(port))) << describe(*b);
  ASSERT_TRUE(b->place_window({640, 400, 640, 360})) << describe(*b);

  // B's player reaches A's world, and A's is in B's.
  EXPECT_TRUE(a->wait_for_frame([&](const ProbeFrame& f) { return entity_count(f) == entity_count(*alone) + 1; },
                                kStepTimeout))
      << describe(*a);
  EXPECT_TRUE(b->wait_for_frame([&](const ProbeFrame& f) { return entity_count(f) == entity_count(*alone) + 1; },
                                kStepTimeout))
      << describe(*b);

  // A goes down and aims at the ground; B looks straight down at the ground around the start, where A's edit
  // lands. Each takes the keyboard in turn, and a window that loses it frees its pointer: T locks it again.
  ASSERT_TRUE(a->focus() && a->move_pointer(200, 200) && a->press_key("t"));
  ASSERT_TRUE(look_at_ground_in_reach(*a)) << describe(*a);
  ASSERT_TRUE(b->focus() && b->move_pointer(200, 200) && b->press_key("t"));
  ASSERT_TRUE(b->move_pointer_by(0, 628, 10)) << describe(*b);
  ASSERT_TRUE(a->focus() && a->move_pointer(200, 200) && a->press_key("t"));
  ASSERT_TRUE(a->wait_frames(3, kStepTimeout) && b->wait_frames(4, kStepTimeout));
  const auto before = b->screenshot("before-edit");
  ASSERT_TRUE(a->mouse_down(1) && a->wait_frames(2, kStepTimeout) && a->mouse_up(1));
  ASSERT_TRUE(a->wait_frames(3, kStepTimeout) && b->wait_frames(8, kStepTimeout));
  const auto after = b->screenshot("after-edit");
  ASSERT_TRUE(before && after);
  const PixelRect b_view{640, 400, 640 - 250, 360};
  EXPECT_GT(before->changed_share(*after, b_view, 24), 0.002);

  // A's program closes: B is back at the menu with the reason in its error line.
  ASSERT_EQ(a->close_and_wait(kStepTimeout), 0) << describe(*a);
  const auto back = b->wait_for_frame(
      [](const ProbeFrame& f) { return f.has("World Select", "window") && !error_line(f).empty(); }, 20s);
  ASSERT_TRUE(back) << describe(*b);
  // The line holds the reason alone; the log names it after its prefix.
  const auto logged = b->wait_for_line("Server disconnected from client: ", kStepTimeout);
  ASSERT_TRUE(logged) << describe(*b);
  EXPECT_FALSE(error_line(*back).empty());
  EXPECT_TRUE(b->log().lines()[*logged].ends_with("Server disconnected from client: " + error_line(*back)))
      << error_line(*back);
}

}  // namespace
}  // namespace client::native::testing
