/*
 * Works out how to present to a window from the formats and present modes its surface reports, and
 * how far apart frames should be paced. The functions are stateless and linked by the VSync codes
 * 0 to 2: vsync_choices_of lists the codes a surface can honour, supported_vsync moves a setting
 * onto one of them, and present_mode_for turns a code into a mode. That mode, with the refresh
 * rate, gives the interval in frame_interval_for.
 */
#include "game/hal/windowing/surface_choices.h"

#include <algorithm>
#include <utility>

#include "base/fatal.h"

namespace hal::windowing {
namespace {

// Each row holds a UNORM format and then the sRGB format of the same layout. The column order
// matters: srgb_counterpart searches the first column and is_srgb the second.
constexpr std::pair<VkFormat, VkFormat> kSrgbPairs[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGB_SRGB_BLOCK},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
    {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK},
    {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
    {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK},
    {VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK},
    {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
    {VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_ASTC_5x4_SRGB_BLOCK},
    {VK_FORMAT_ASTC_5x5_UNORM_BLOCK, VK_FORMAT_ASTC_5x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_6x5_UNORM_BLOCK, VK_FORMAT_ASTC_6x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x5_UNORM_BLOCK, VK_FORMAT_ASTC_8x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x6_UNORM_BLOCK, VK_FORMAT_ASTC_10x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x10_UNORM_BLOCK, VK_FORMAT_ASTC_10x10_SRGB_BLOCK},
    {VK_FORMAT_ASTC_12x10_UNORM_BLOCK, VK_FORMAT_ASTC_12x10_SRGB_BLOCK},
    {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
};

}  // namespace

// A format without a row, including one that is already sRGB, comes back unchanged, so applying
// this twice does no harm.
VkFormat srgb_counterpart(VkFormat format) {
  for (const auto& [unorm, srgb] : kSrgbPairs)
    if (unorm == format) return srgb;
  return format;
}

bool is_srgb(VkFormat format) {
  return std::any_of(std::begin(kSrgbPairs), std::end(kSrgbPairs),
                     [&](const auto& pair) { return pair.second == format; });
}

// Preference goes by pass, and by the surface's own order within a pass: 8-bit RGBA or BGRA sRGB,
// then other sRGB formats in the table, then the first one reported. Given B8G8R8A8_UNORM followed
// by R8G8B8A8_SRGB, the second is chosen.
VkFormat choose_surface_format(const std::vector<VkFormat>& formats) {
  BR_ASSERT(!formats.empty(), "The window surface reports no texture format.");
  for (VkFormat format : formats)
    if (format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_R8G8B8A8_SRGB) return format;
  for (VkFormat format : formats)
    if (is_srgb(format)) return format;
  return formats.front();
}

// The codes come out in ascending order whatever order the surface used, and supported_vsync
// depends on that when it falls back to the first.
std::vector<std::uint8_t> vsync_choices_of(const std::vector<VkPresentModeKHR>& modes) {
  auto has = [&](VkPresentModeKHR mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
  std::vector<std::uint8_t> choices;
  if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) choices.push_back(0);
  if (has(VK_PRESENT_MODE_MAILBOX_KHR)) choices.push_back(1);
  if (has(VK_PRESENT_MODE_FIFO_KHR)) choices.push_back(2);
  return choices;
}

std::uint8_t supported_vsync(std::uint8_t setting, const std::vector<std::uint8_t>& choices) {
  // With no choices there is nothing to correct to, and front() on an empty vector would be
  // undefined. Otherwise an unsupported code takes the lowest one offered: 1 with choices 0 and 2
  // becomes 0.
  if (choices.empty() || std::find(choices.begin(), choices.end(), setting) != choices.end()) return setting;
  return choices.front();
}

VkPresentModeKHR present_mode_for(std::uint8_t vsync, const std::vector<VkPresentModeKHR>& modes) {
  BR_ASSERT(!modes.empty(), "The window surface reports no present mode.");
  // The row is the VSync code and its columns are the modes to try, best first. Each row names all
  // three modes, so modes.front() is reached only when the surface offers none of them.
  static constexpr VkPresentModeKHR kRows[3][3] = {
      {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
      {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
      {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
  };
  // Capping the index keeps larger codes inside the table; code 7 uses the row for 2.
  for (VkPresentModeKHR mode : kRows[std::min<std::uint8_t>(vsync, 2)])
    if (std::find(modes.begin(), modes.end(), mode) != modes.end()) return mode;
  return modes.front();
}

timing::Duration frame_interval_for(VkPresentModeKHR mode, std::uint32_t refresh_hz, bool presenting) {
  const bool fifo = mode == VK_PRESENT_MODE_FIFO_KHR || mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  // In these modes presenting already waits for the display, so a further delay would slow the
  // loop twice. That holds only while frames are being presented.
  if (fifo && presenting) return timing::Duration::zero();
  // A refresh rate of 0 takes the fallback, which also keeps the division below valid. At 60 Hz
  // the interval is about 16.7 ms.
  const std::uint32_t hz = refresh_hz != 0 ? refresh_hz : kFallbackRefreshHz;
  return timing::Duration::from_nanos(timing::kNanosPerSecond / hz);
}

}  // namespace hal::windowing
