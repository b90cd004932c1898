#pragma once
// Names a stretch of recorded commands (a pass) for GPU debuggers and the validation layer's messages. Without the
// debug utilities on the instance the labels are left out.

#include <vulkan/vulkan.h>

#include "game/hal/gpu/device.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"

namespace graphics {

class DebugLabels {
 public:
  DebugLabels() = default;
  explicit DebugLabels(const hal::gpu::Device& device) {
    const auto& core = *device.core();
    if (core.set_object_name == nullptr) return;  // the debug utilities are off
    begin_ = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(core.instance, "vkCmdBeginDebugUtilsLabelEXT"));
    end_ = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(core.instance, "vkCmdEndDebugUtilsLabelEXT"));
    if (begin_ == nullptr || end_ == nullptr) begin_ = nullptr;
  }

  void begin(VkCommandBuffer commands, const char* label) const {
    if (begin_ == nullptr) return;
    auto info = hal::gpu::vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
    info.pLabelName = label;
    begin_(commands, &info);
  }
  void end(VkCommandBuffer commands) const {
    if (begin_ != nullptr) end_(commands);
  }

 private:
  PFN_vkCmdBeginDebugUtilsLabelEXT begin_ = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT end_ = nullptr;
};

}  // namespace graphics
