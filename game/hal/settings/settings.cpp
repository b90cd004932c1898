#include "game/hal/settings/gpu_selection.h"
#include "game/hal/settings/graphics_settings.h"

namespace hal {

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
