/*
 * Compares, character for character, the messages built when the window, its video driver or the
 * Vulkan instance fails to start. One test passes an already classified cause and a raw reason to
 * explain_startup_failure; the other passes the forced driver setting, a driver list and a raw
 * reason to explain_video_failure. In the expected texts the raw reason survives unchanged at the
 * end, and advice goes before it only where a cause is recognised. The tests are tables without
 * shared state, so rows can be added or reordered freely.
 */
#include "game/hal/platform/startup_failure.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace hal {
namespace {

// Named because the first row needs it twice: as the reason passed in and as the tail of the
// expected text.
constexpr std::string_view kNoVulkanInSdl =
    "Vulkan support is either not configured in SDL or not available in current SDL video driver (offscreen) or "
    "platform";

// The classifiers are tested along with the wording, since each Missing value is computed from a
// driver name or an instance result. Result -9 earns the driver advice, while -7 and -1 leave the
// reason bare, because installing a driver would not cure them.
TEST(StartupFailure, SaysWhatIsMissingAndWhatToDoBeforeTheReason) {
  const struct {
    const char* what;
    Missing missing;
    std::string_view reason;
    std::string expected;
  } cases[] = {
      {"offscreen driver", missing_when_window_fails("offscreen"), kNoVulkanInSdl,
       "No display: run it in a desktop session or under xvfb-run. Reason: " + std::string(kNoVulkanInSdl)},
      {"dummy driver", missing_when_window_fails("dummy"), "no window",
       "No display: run it in a desktop session or under xvfb-run. Reason: no window"},
      {"no video driver", missing_when_window_fails(""), "Video subsystem has not been initialized",
       "No display: run it in a desktop session or under xvfb-run. Reason: Video subsystem has not been initialized"},
      {"a display server", missing_when_window_fails("x11"), "BadAlloc", "BadAlloc"},
      {"no driver", missing_when_instance_fails(-9), "Creating the Vulkan instance failed with result -9.",
       "No Vulkan driver: install mesa-vulkan-drivers. Reason: Creating the Vulkan instance failed with result -9."},
      {"a missing extension", missing_when_instance_fails(-7), "Creating the Vulkan instance failed with result -7.",
       "Creating the Vulkan instance failed with result -7."},
      {"out of memory", missing_when_instance_fails(-1), "Creating the Vulkan instance failed with result -1.",
       "Creating the Vulkan instance failed with result -1."},
  };
  // The rows share one assertion, so the streamed name is what tells which of them failed.
  for (const auto& c : cases) EXPECT_EQ(explain_startup_failure(c.missing, c.reason), c.expected) << c.what;
}

// The window shell's video part would not start: the forced driver it does not have, or that failed for want of
// something other than a display, is named; a display-server driver forced, or none, had no display.
TEST(StartupFailure, VideoFailureNamesTheForcedDriverUnlessTheDisplayIsMissing) {
  // Order and spelling matter here: the advice repeats these names as listed, leaving out a known
  // driver that failed. Matching ignores case, so "kmsdrm" finds "KMSDRM" and drops it from the
  // suggestions.
  const std::vector<std::string> drivers = {"x11", "wayland", "KMSDRM", "offscreen", "dummy", "evdev"};
  const std::string no_display = "No display: run it in a desktop session or under xvfb-run. Reason: ";
  // A forced value may be a comma-separated list. An unknown name wins even beside a display
  // driver ("nosuchdriver,x11"), and only the bad entry is quoted ("wayla" from "x11,wayla").
  // Spaces are not trimmed, so " x11" is unknown. In "dummy,evdev" the blame falls on evdev, and
  // "dummy" alone keeps the bare reason.
  const struct {
    std::string_view forced;
    std::string_view reason;
    std::string expected;
  } cases[] = {
      {"", "No available video device", no_display + "No available video device"},
      {"x11", "x11 not available", no_display + "x11 not available"},
      {"X11", "X11 not available", no_display + "X11 not available"},
      {"wayland", "wayland not available", no_display + "wayland not available"},
      {"kmsdrm,x11", "kmsdrm,x11 not available", no_display + "kmsdrm,x11 not available"},
      {"dummy", "Out of memory", "Out of memory"},
      {"nosuchdriver", "nosuchdriver not available",
       "Video driver \"nosuchdriver\" is not available: unset SDL_VIDEODRIVER or set it to one of x11, wayland, KMSDRM, "
       "offscreen, dummy, evdev. Reason: nosuchdriver not available"},
      {"nosuchdriver,x11", "nosuchdriver,x11 not available",
       "Video driver \"nosuchdriver\" is not available: unset SDL_VIDEODRIVER or set it to one of x11, wayland, KMSDRM, "
       "offscreen, dummy, evdev. Reason: nosuchdriver,x11 not available"},
      {"x11,wayla", "x11,wayla not available",
       "Video driver \"wayla\" is not available: unset SDL_VIDEODRIVER or set it to one of x11, wayland, KMSDRM, "
       "offscreen, dummy, evdev. Reason: x11,wayla not available"},
      {" x11", " x11 not available",
       "Video driver \" x11\" is not available: unset SDL_VIDEODRIVER or set it to one of x11, wayland, KMSDRM, "
       "offscreen, dummy, evdev. Reason:  x11 not available"},
      {"kmsdrm", "kmsdrm not available",
       "Video driver \"kmsdrm\" could not be used: unset SDL_VIDEODRIVER or set it to one of x11, wayland, offscreen, "
       "dummy, evdev. Reason: kmsdrm not available"},
      {"dummy,evdev", "dummy,evdev not available",
       "Video driver \"evdev\" could not be used: unset SDL_VIDEODRIVER or set it to one of x11, wayland, KMSDRM, "
       "offscreen, dummy. Reason: dummy,evdev not available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain_video_failure(c.forced, drivers, c.reason), c.expected) << "SDL_VIDEODRIVER=" << c.forced;
  }
}

}  // namespace
}  // namespace hal
