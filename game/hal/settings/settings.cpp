/*
 * Brings graphics settings into their allowed ranges and turns VSync and backend codes into
 * display text. The functions keep no state, so they can be called in any order, and the two label
 * lookups answer for unknown codes too.
 */
#include <algorithm>
#include <cmath>

#include "game/hal/settings/gpu_selection.h"
#include "game/hal/settings/graphics_settings.h"

namespace hal {
namespace {

// NaN has to be caught before the clamp: its comparisons are all false, so std::clamp would return
// it unchanged. Infinities do compare and end up at a bound.
float clamp_or_default(float value, float low, float high, float fallback) {
  if (std::isnan(value)) return fallback;
  return std::clamp(value, low, high);
}

}  // namespace

GraphicsSettingsState clamped(GraphicsSettingsState settings) {
  const GraphicsSettingsState defaults;
  if (settings.resolution.is_fixed()) {
    settings.resolution.width = std::clamp(settings.resolution.width, kMinFixedSize, kMaxFixedSize);
    settings.resolution.height = std::clamp(settings.resolution.height, kMinFixedSize, kMaxFixedSize);
  } else {
    // Rebuilding the mode also resets the unused width and height to 0. A scale of 0 becomes 1, so
    // it stays usable as a divisor.
    settings.resolution = ResolutionMode::proportional(std::clamp(settings.resolution.scale, kMinScale, kMaxScale));
  }
  settings.field_of_view =
      clamp_or_default(settings.field_of_view, kMinFieldOfView, kMaxFieldOfView, defaults.field_of_view);
  settings.lod_bias = clamp_or_default(settings.lod_bias, kMinLodBias, kMaxLodBias, defaults.lod_bias);
  settings.render_distance = std::clamp(settings.render_distance, kMinRenderDistance, kMaxRenderDistance);
  // The code is unsigned, so only the upper end needs a check.
  if (settings.vsync > kVsyncOn) settings.vsync = kVsyncOn;
  return settings;
}

const char* vsync_label(std::uint8_t vsync) {
  switch (vsync) {
    case kVsyncImmediate: return "Immediate";
    case kVsyncFast: return "Fast VSync";
    default: return "Vsync";
  }
}

const char* backend_display_name(std::uint8_t backend_id) {
  switch (backend_id) {
    case kBackendEmpty: return "Empty";
    case kBackendVulkan: return "Vulkan";
    case kBackendMetal: return "Metal";
    case kBackendDx12: return "DirectX 12";
    case kBackendGl: return "OpenGL";
    case kBackendBrowserWebGpu: return "Browser WebGPU";
    default: return "Unknown";
  }
}

}  // namespace hal
