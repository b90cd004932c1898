#include "game/hal/platform/startup_failure.h"

#include <gtest/gtest.h>

namespace hal {
namespace {

constexpr std::string_view kNoVulkanInSdl =
    "Vulkan support is either not configured in SDL or not available in current SDL video driver (offscreen) or "
    "platform";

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
      {"video with x11 forced", missing_when_video_fails("x11"), "x11 not available",
       "No display: run it in a desktop session or under xvfb-run. Reason: x11 not available"},
      {"video with no driver forced", missing_when_video_fails(""), "No available video device",
       "No display: run it in a desktop session or under xvfb-run. Reason: No available video device"},
      {"video with a stand-in forced", missing_when_video_fails("dummy"), "Out of memory", "Out of memory"},
      {"no driver", missing_when_instance_fails(-9), "Creating the Vulkan instance failed with result -9.",
       "No Vulkan driver: install mesa-vulkan-drivers. Reason: Creating the Vulkan instance failed with result -9."},
      {"a missing extension", missing_when_instance_fails(-7), "Creating the Vulkan instance failed with result -7.",
       "Creating the Vulkan instance failed with result -7."},
      {"out of memory", missing_when_instance_fails(-1), "Creating the Vulkan instance failed with result -1.",
       "Creating the Vulkan instance failed with result -1."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_startup_failure(c.missing, c.reason), c.expected) << c.what;
}

}  // namespace
}  // namespace hal
