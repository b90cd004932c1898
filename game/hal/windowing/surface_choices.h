#pragma once
// The window surface's choices, free of GPU calls: the texture format, its sRGB counterpart, the VSync codes the
// surface can honour, the present mode of each, and how often frames may begin under that mode.

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

#include "game/timing/clock.h"

namespace hal::windowing {

// The sRGB form of a unorm format that has one (RGBA8, BGRA8, BC1-3, BC7, ETC2 and ASTC); every other format is
// its own counterpart.
VkFormat srgb_counterpart(VkFormat format);
bool is_srgb(VkFormat format);

// BGRA8 or RGBA8 sRGB, whichever is reported first; else the first sRGB format; else the first format. Stops on
// an empty list.
VkFormat choose_surface_format(const std::vector<VkFormat>& formats);

// 0 when Immediate is supported, then 1 when Mailbox is, then 2 when Fifo is.
std::vector<std::uint8_t> vsync_choices_of(const std::vector<VkPresentModeKHR>& modes);

// The setting when the surface can honour it, else the first available code (the setting itself when none is).
std::uint8_t supported_vsync(std::uint8_t setting, const std::vector<std::uint8_t>& choices);

// The VSync code's present modes in preference order; when none is supported, the surface's first. Stops on an
// empty list.
VkPresentModeKHR present_mode_for(std::uint8_t vsync, const std::vector<VkPresentModeKHR>& modes);

inline constexpr std::uint32_t kFallbackRefreshHz = 60;
// The least time between the starts of two frames: none under Fifo while frames are presented (`presenting`), as
// its presenting waits for the display; otherwise (Mailbox, Immediate, or no frame presented: a minimised window,
// a frame not acquired) one refresh of the display, `refresh_hz` times a second, or 60 when the display does not
// say (0). A frame the display would never show costs a core for nothing.
timing::Duration frame_interval_for(VkPresentModeKHR mode, std::uint32_t refresh_hz, bool presenting);

}  // namespace hal::windowing
