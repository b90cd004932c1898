#pragma once
// Start-up stops a user can mend: a missing display or a missing Vulkan driver. The stop says what is missing and
// what to do first, the failure as the platform reported it after that; other failures keep their own text.

#include <string>
#include <string_view>

namespace hal {

enum class Missing { nothing, display, vulkan_driver };

// A window that could not be created under one of the window shell's stand-in video drivers ("offscreen", "dummy";
// what it falls back to when no display server answers) or under none had no display to go to.
Missing missing_when_window_fails(std::string_view video_driver);

// The window shell's video part that would not start, under the video driver SDL_VIDEODRIVER forces or under none:
// its driver found no display server to connect to (some desktops force "x11", which then has no fallback). Not so
// when a stand-in was forced: they need no display.
Missing missing_when_video_fails(std::string_view forced_driver);

// VK_ERROR_INCOMPATIBLE_DRIVER from creating the instance: the loader found no driver to load.
Missing missing_when_instance_fails(int vulkan_result);

// "<what is missing>: <what to do>. Reason: <reason>", or the reason alone when nothing a user can supply is missing.
std::string explain_startup_failure(Missing missing, std::string_view reason);

}  // namespace hal
