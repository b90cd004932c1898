// The debug window's read-out: positions to two decimals with halves to even, frame times in milliseconds, and
// the rows as a headless GUI draws them.
#include "game/client/graphics/debug_display/debug_display.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "game/client/graphics/ui_overlay/headless_gui.h"
#include "game/world/material/placeable.h"

namespace debug_display {
namespace {

using graphics::ui_overlay::HeadlessGui;

TEST(DebugDisplay, CoordinatesRoundToHundredthsWithHalvesToEven) {
  struct Case {
    std::int32_t raw;
    const char* shown;
  };
  // 1000 is 3 * 256 + 232, so 3.90625 voxels or 390.625 hundredths, which rounds to 391 and shows
  // as 3.91. 32 and 96 are true halves, 12.5 and 37.5 hundredths, and go to the even 12 and 38. -1
  // rounds to a negative zero that must print as 0.0.
  const Case cases[] = {
      {256, "Vec3(1.0, 1.0, 1.0)"},     {-128, "Vec3(-0.5, -0.5, -0.5)"}, {1000, "Vec3(3.91, 3.91, 3.91)"},
      {32, "Vec3(0.12, 0.12, 0.12)"},   {96, "Vec3(0.38, 0.38, 0.38)"},   {640, "Vec3(2.5, 2.5, 2.5)"},
      {-1, "Vec3(0.0, 0.0, 0.0)"},      {384, "Vec3(1.5, 1.5, 1.5)"},     {0, "Vec3(0.0, 0.0, 0.0)"},
      {-3 * 256, "Vec3(-3.0, -3.0, -3.0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_position({c.raw, c.raw, c.raw}), c.shown) << c.raw;
  }
  // Three different values, so swapped axes would show; the loop above gives all three the same
  // one.
  EXPECT_EQ(format_position({256, -128, 1000}), "Vec3(1.0, -0.5, 3.91)");
  // The extremes: a whole number of voxels beyond rounding's reach stays as it is, never in exponent form.
  EXPECT_EQ(format_position({std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0}),
            "Vec3(-8388608.0, 8388608.0, 0.0)");
}

TEST(DebugDisplay, FrameTimeInMillisecondsWithoutTrailingZero) {
  struct Case {
    timing::Duration delta;
    const char* shown;
  };
  // Rounding is done on whole hundredths of a millisecond: 16'666'667 ns is about 1666.67 of them,
  // becomes 1667 and prints as 16.67, while 5'000 ns is half of one and goes up to 0.01. The
  // largest duration comes to 2^64 seconds as a float.
  const Case cases[] = {
      {timing::Duration::from_nanos(16'666'667), "16.67"},
      {timing::Duration::from_nanos(8'333'333), "8.33"},
      {timing::Duration::from_millis(17), "17"},
      {timing::Duration::zero(), "0"},
      {timing::Duration::from_nanos(5'000), "0.01"},  // half a hundredth rounds away from zero
      {timing::Duration::from_secs(2), "2000"},
      {timing::Duration::max(), "18446744073709551616000"},  // before the first frame: large, but no exponent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_frame_ms(c.delta), c.shown) << c.shown;
  }
}

TEST(DebugDisplay, WindowRowsInOrder) {
  HeadlessGui gui;
  DebugReadout readout;
  readout.position = {256, -128, 1000};
  readout.frame_time = timing::Duration::from_nanos(16'666'667);
  readout.entities = 8;
  auto draw = [&] { debug_window(readout); };
  gui.frames(2, draw);

  std::vector<std::string> labels;
  for (const auto& widget : gui.probe().widgets()) {
    if (widget.kind == "label") labels.push_back(widget.label);
  }
  // The material index keeps its default 0, hence Red light. The 63 spaces after Client come from
  // formatting an empty string to that width.
  const std::vector<std::string> expected = {"Client" + std::string(63, ' '), "Position: Vec3(1.0, -0.5, 3.91)",
                                             "Frame (ms): 16.67", "Entities: 8", "Placing: Red light",
                                             "Press g to swap material"};
  EXPECT_EQ(labels, expected);
  const auto* window = gui.probe().find(kDebugWindow, "window");
  ASSERT_NE(window, nullptr);
  EXPECT_FLOAT_EQ(window->max.x - window->min.x, kDebugWindowWidth);
}

TEST(DebugDisplay, MaterialNamesByIndexModuloEight) {
  HeadlessGui gui;
  DebugReadout readout;
  std::vector<std::string> names;
  // Runs one past the last material: index 8 is reduced to 8 % 8 = 0 and must show the first name
  // again.
  for (std::uint32_t index = 0; index <= 8; ++index) {
    readout.material_index = index;
    gui.frame([&] { debug_window(readout); });
    for (const auto& widget : gui.probe().widgets()) {
      // rfind from position 0 matches only a prefix, and 9 is the length of "Placing: ", so just
      // the material's name is kept.
      if (widget.label.rfind("Placing: ", 0) == 0) names.push_back(widget.label.substr(9));
    }
  }
  // One Placing row per frame gives nine names; another count must stop the test before names[8]
  // is read.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[0], "Red light");
  EXPECT_EQ(names[1], "Green light");
  EXPECT_EQ(names[8], "Red light");
  for (std::uint32_t index = 0; index < 8; ++index) {
    EXPECT_EQ(names[index], world::material::material_name(index));
  }
}

}  // namespace
}  // namespace debug_display
