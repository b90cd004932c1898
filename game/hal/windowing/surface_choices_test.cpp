/*
 * Checks the pure surface choices against tables of cases, so no window, display or GPU is needed.
 * A row puts what a surface or display reports next to the expected answer, and the loop under the
 * table streams the row's name or values so that a failing row can be told from its neighbours.
 * The last test covers the empty lists, which end the process instead of returning a value.
 */
#include <gtest/gtest.h>

#include "game/hal/windowing/surface_choices.h"

namespace hal::windowing {
namespace {

// The second check passes the expected format, not the returned one, to srgb_counterpart, so a
// wrong choice does not fail both. In the first row B8G8R8A8_SRGB stands third, behind a float
// format and its own unorm form, and still wins.
TEST(SurfaceChoices, Format) {
  struct Case {
    const char* name;
    std::vector<VkFormat> reported;
    // Differs from `view` only in the BGRA8 unorm row, where the surface offers no sRGB format and
    // the conversion is left to the views.
    VkFormat chosen;
    VkFormat view;  // the sRGB counterpart every view and colour target uses
  };
  const Case cases[] = {
      {"an sRGB format in the list wins, no extra view format",
       {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
       VK_FORMAT_B8G8R8A8_SRGB,
       VK_FORMAT_B8G8R8A8_SRGB},
      {"only BGRA8 unorm: configured as is, viewed as sRGB",
       {VK_FORMAT_B8G8R8A8_UNORM},
       VK_FORMAT_B8G8R8A8_UNORM,
       VK_FORMAT_B8G8R8A8_SRGB},
      {"another sRGB format before neither of the two",
       {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_BC7_SRGB_BLOCK},
       VK_FORMAT_BC7_SRGB_BLOCK,
       VK_FORMAT_BC7_SRGB_BLOCK},
      {"no sRGB at all: the first, its own counterpart",
       {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
       VK_FORMAT_R16G16B16A16_SFLOAT,
       VK_FORMAT_R16G16B16A16_SFLOAT},
      {"lavapipe under Xvfb", {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM}, VK_FORMAT_B8G8R8A8_SRGB,
       VK_FORMAT_B8G8R8A8_SRGB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_surface_format(c.reported), c.chosen) << c.name;
    EXPECT_EQ(srgb_counterpart(c.chosen), c.view) << c.name;
  }
}

// An sRGB format maps to itself, so applying the function twice gives the same as applying it
// once. R8_UNORM stays as it is although Vulkan also defines an R8 sRGB format: only the listed
// families are converted.
TEST(SurfaceChoices, SrgbCounterparts) {
  struct Case {
    VkFormat format, counterpart;
  };
  // The braced list's array lives until the loop ends, so `c` can be a reference into it.
  for (const Case& c : {Case{VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
                        Case{VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
                        Case{VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
                        Case{VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK},
                        Case{VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
                        Case{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
                        Case{VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
                        Case{VK_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM}})
    EXPECT_EQ(srgb_counterpart(c.format), c.counterpart) << c.format;
}

TEST(SurfaceChoices, Vsync) {
  using Modes = std::vector<VkPresentModeKHR>;
  const VkPresentModeKHR immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
  const VkPresentModeKHR mailbox = VK_PRESENT_MODE_MAILBOX_KHR;
  const VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR;
  const VkPresentModeKHR relaxed = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  struct Case {
    const char* name;
    Modes modes;
    // Ascending whatever the order of `modes`: {fifo, mailbox} gives {1, 2}.
    std::vector<std::uint8_t> choices;
    // Indexed by VSync code, including codes missing from `choices`, as present_mode_for has its
    // own fallbacks. With {immediate, fifo} code 1 finds no Mailbox and gets Fifo; with {fifo,
    // mailbox} code 0 finds no Immediate and gets Mailbox.
    VkPresentModeKHR for_code[3];
  };
  const Case cases[] = {
      {"Fifo only", {fifo}, {2}, {fifo, fifo, fifo}},
      {"Immediate and Fifo", {immediate, fifo}, {0, 2}, {immediate, fifo, fifo}},
      {"all three (lavapipe under Xvfb)", {immediate, mailbox, fifo}, {0, 1, 2}, {immediate, mailbox, fifo}},
      {"Mailbox and Fifo", {fifo, mailbox}, {1, 2}, {mailbox, mailbox, fifo}},
      {"none of the three: the surface's first", {relaxed}, {}, {relaxed, relaxed, relaxed}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vsync_choices_of(c.modes), c.choices) << c.name;
    for (std::uint8_t code = 0; code < 3; ++code)
      EXPECT_EQ(present_mode_for(code, c.modes), c.for_code[code]) << c.name << " code " << int(code);
  }
}

// A supported setting is kept even when it is not first: 2 with {0, 2} stays 2, while 1 with {0,
// 2} becomes 0. With no choices 1 comes back unchanged, so a returned code is not proof of
// support.
TEST(SurfaceChoices, UnsupportedVsyncSettingIsReplacedByTheFirstAvailable) {
  struct Case {
    std::uint8_t setting;
    std::vector<std::uint8_t> choices;
    std::uint8_t applied;
  };
  for (const Case& c : {Case{1, {2}, 2}, Case{1, {0, 2}, 0}, Case{0, {0, 2}, 0}, Case{2, {0, 2}, 2},
                        Case{1, {0, 1, 2}, 1}, Case{1, {}, 1}})
    EXPECT_EQ(supported_vsync(c.setting, c.choices), c.applied) << int(c.setting);
}

// The interval is one second in nanoseconds divided by the rate, rounded down: 1,000,000,000 / 144
// = 6,944,444.4 is expected as 6,944,444. A rate of 0 counts as 60 Hz and gives 16,666,666. In the
// first row the rate of 60 has no effect, because Fifo is presenting.
TEST(SurfaceChoices, FramesArePacedToTheDisplayUnlessFifoPacesThem) {
  struct Case {
    VkPresentModeKHR mode;
    std::uint32_t refresh_hz;
    bool presenting;
    timing::Duration interval;
  };
  const Case cases[] = {
      {VK_PRESENT_MODE_FIFO_KHR, 60, true, timing::Duration::zero()},
      {VK_PRESENT_MODE_FIFO_RELAXED_KHR, 0, true, timing::Duration::zero()},
      // Nothing presented (a minimised window): Fifo waits for nothing, so the display's refresh paces.
      {VK_PRESENT_MODE_FIFO_KHR, 50, false, timing::Duration::from_nanos(20'000'000)},
      {VK_PRESENT_MODE_FIFO_RELAXED_KHR, 0, false, timing::Duration::from_nanos(16'666'666)},
      {VK_PRESENT_MODE_MAILBOX_KHR, 0, true, timing::Duration::from_nanos(16'666'666)},  // the display does not say
      {VK_PRESENT_MODE_MAILBOX_KHR, 144, true, timing::Duration::from_nanos(6'944'444)},
      {VK_PRESENT_MODE_IMMEDIATE_KHR, 75, false, timing::Duration::from_nanos(13'333'333)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frame_interval_for(c.mode, c.refresh_hz, c.presenting), c.interval)
        << c.mode << " at " << c.refresh_hz << " Hz, presenting " << c.presenting;
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the stop does not
// end the test program.
TEST(SurfaceChoicesDeathTest, EmptyListsStop) {
  EXPECT_DEATH(choose_surface_format({}), "The window surface reports no texture format.");
  EXPECT_DEATH(present_mode_for(1, {}), "The window surface reports no present mode.");
}

}  // namespace
}  // namespace hal::windowing
