#pragma once
// Vulkan structures zeroed with their type tag set (aggregate initialisation with only the tag warns).

#include <vulkan/vulkan.h>

namespace hal::gpu {

template <class T>
T vk_struct(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

}  // namespace hal::gpu
