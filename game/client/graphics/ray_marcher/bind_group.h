#pragma once
// Descriptor set layouts and sets as shared handles, so that recorded commands keep them alive (keep(object())) until
// the GPU has run them: the ray marcher's group 0 is rebuilt while earlier frames may still be using the old one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "game/hal/gpu/device.h"

namespace graphics::ray_marcher {

class BindGroupLayout {
 public:
  BindGroupLayout() = default;
  // One entry per binding, numbered from 0, visible to compute shaders.
  BindGroupLayout(hal::gpu::Device& device, const std::string& label, const std::vector<VkDescriptorType>& bindings);

  VkDescriptorSetLayout vk_layout() const;
  const std::vector<VkDescriptorType>& bindings() const;
  std::shared_ptr<const void> object() const { return object_; }

 private:
  struct Object;
  std::shared_ptr<Object> object_;
};

// One resource per binding of the layout: a whole buffer, or a texture view in the general layout.
struct BindGroupEntry {
  hal::gpu::Buffer buffer;
  hal::gpu::TextureView view;
};

class BindGroup {
 public:
  BindGroup() = default;
  BindGroup(hal::gpu::Device& device, const std::string& label, const BindGroupLayout& layout,
            const std::vector<BindGroupEntry>& entries);

  VkDescriptorSet vk_set() const;
  // Keeps the set, its layout and its resources alive.
  std::shared_ptr<const void> object() const { return object_; }
  bool operator==(const BindGroup& other) const { return object_ == other.object_; }

 private:
  struct Object;
  std::shared_ptr<Object> object_;
};

}  // namespace graphics::ray_marcher
