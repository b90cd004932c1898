#include "game/hal/platform/startup_failure.h"

namespace hal {

Missing missing_when_window_fails(std::string_view video_driver) {
  if (video_driver.empty() || video_driver == "offscreen" || video_driver == "dummy") return Missing::display;
  return Missing::nothing;
}

Missing missing_when_video_fails(std::string_view forced_driver) {
  if (forced_driver == "offscreen" || forced_driver == "dummy") return Missing::nothing;
  return Missing::display;
}

Missing missing_when_instance_fails(int vulkan_result) {
  constexpr int kIncompatibleDriver = -9;
  return vulkan_result == kIncompatibleDriver ? Missing::vulkan_driver : Missing::nothing;
}

std::string explain_startup_failure(Missing missing, std::string_view reason) {
  std::string_view advice;
  switch (missing) {
    case Missing::nothing:
      return std::string(reason);
    case Missing::display:
      advice = "No display: run it in a desktop session or under xvfb-run";
      break;
    case Missing::vulkan_driver:
      advice = "No Vulkan driver: install mesa-vulkan-drivers";
      break;
  }
  std::string text(advice);
  text += ". Reason: ";
  text += reason;
  return text;
}

}  // namespace hal
