#pragma once
// Start-up stops a user can mend: a missing display, a video driver that cannot be used, or a missing Vulkan driver.
// The stop says what is missing and what to do first, the failure as the platform reported it after that; other
// failures keep their own text.

#include <span>
#include <string>
#include <string_view>

namespace hal {

enum class Missing { nothing, display, vulkan_driver };

// A window that could not be created under one of the window shell's stand-in video drivers ("offscreen", "dummy";
// what it falls back to when no display server answers) or under none had no display to go to.
Missing missing_when_window_fails(std::string_view video_driver);

// The stop when the window shell's video part would not start. `forced` is SDL_VIDEODRIVER, empty when unset: a
// driver name, or several separated by commas, tried in turn, each matched in any case of letters. `drivers` are
// those the window shell has. A forced name it does not have is what stops it: "Video driver "<name>" is not
// available: ...". Otherwise, with none forced, or a display-server driver ("x11", "wayland") among those forced
// (some desktops force "x11", which then has no fallback), there was no display to connect to: "No display: ...".
// A forced driver that needs no display server (KMSDRM draws on the screen directly) failed for want of something
// else: "Video driver "<name>" could not be used: ...". The stand-ins alone need nothing a user can supply: the
// reason alone.
std::string explain_video_failure(std::string_view forced, std::span<const std::string> drivers,
                                  std::string_view reason);

// VK_ERROR_INCOMPATIBLE_DRIVER from creating the instance: the loader found no driver to load.
Missing missing_when_instance_fails(int vulkan_result);

// "<what is missing>: <what to do>. Reason: <reason>", or the reason alone when nothing a user can supply is missing.
std::string explain_startup_failure(Missing missing, std::string_view reason);

}  // namespace hal
