#pragma once
// Bind group layouts, bind groups, samplers and compute pipelines, in the renderer's terms: a bind group layout is
// a descriptor set layout with one resource per binding visible to compute shaders, a bind group one descriptor
// set of it (in a pool of its own) that keeps its resources alive, and a compute pipeline a layout of bind groups
// and one SPIR-V entry point "main" with optional specialization constants.
//
//   auto layout = hal::gpu::BindGroupLayout(device, "Radiance update bind group layout",
//                                           {{hal::gpu::BindingKind::storage_buffer}});
//   auto group = hal::gpu::BindGroup(device, "Radiance update bind group", layout, {{.buffer = map}});
//   auto pipeline = hal::gpu::ComputePipeline(device, "Radiance clear pipeline", spirv, {&layout});
//   pipeline.dispatch_indirect(encoder, {&group}, arguments, 0);
//
// Every object lives until it is dropped and no recorded command refers to it any more (commands keep what they
// use through CommandEncoder::keep).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "game/hal/gpu/device.h"

namespace hal::gpu {

enum class BindingKind {
  uniform_buffer,
  storage_buffer,            // read-write
  read_only_storage_buffer,  // a storage buffer the shader only reads
  dynamic_uniform_buffer,
  sampled_texture,
  storage_texture,
  sampler,
};

struct BindingEntry {
  BindingKind kind;
};

class BindGroupLayout {
 public:
  // Binding i of the layout is entries[i]; every binding is visible to compute shaders.
  BindGroupLayout(Device& device, std::string_view label, std::vector<BindingEntry> entries);

  VkDescriptorSetLayout vk_layout() const;
  const std::vector<BindingEntry>& entries() const { return entries_; }
  const std::shared_ptr<const void>& keep_alive() const { return object_; }

 private:
  struct Object;
  std::shared_ptr<const void> object_;
  VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;
  std::vector<BindingEntry> entries_;
};

class Sampler {
 public:
  struct Descriptor {
    VkSamplerAddressMode address = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;  // on all three axes
    VkFilter filter = VK_FILTER_NEAREST;                                   // magnification and minification
    VkSamplerMipmapMode mipmap = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    float min_lod = 0.0f;
    float max_lod = 32.0f;
  };
  Sampler(Device& device, std::string_view label, const Descriptor& descriptor);

  VkSampler vk_sampler() const;
  const std::shared_ptr<const void>& keep_alive() const { return object_; }

 private:
  struct Object;
  std::shared_ptr<const void> object_;
  VkSampler sampler_ = VK_NULL_HANDLE;
};

// The resource of one binding: a buffer (whole, or `size` bytes from offset 0 for dynamic uniform buffers), a
// texture view (in the general layout) or a sampler.
struct BindGroupEntry {
  Buffer buffer{};
  std::uint64_t size = VK_WHOLE_SIZE;
  TextureView view{};
  const Sampler* sampler = nullptr;
};

class BindGroup {
 public:
  // One entry per binding of `layout`, in order.
  BindGroup(Device& device, std::string_view label, const BindGroupLayout& layout,
            const std::vector<BindGroupEntry>& entries);

  VkDescriptorSet vk_set() const { return set_; }
  const std::string& label() const { return label_; }
  // The pool, the layout and every bound resource: what a command using the group must keep.
  const std::shared_ptr<const void>& keep_alive() const { return object_; }

 private:
  struct Object;
  std::shared_ptr<const void> object_;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  std::string label_;
};

// A 32-bit specialization constant (the pipeline-overridable constants of the shaders).
struct SpecializationConstant {
  std::uint32_t id;
  std::uint32_t bits;  // the value's bits (std::bit_cast for floats)
};

class ComputePipeline {
 public:
  // Labels: `label` names the pipeline; the module and the layout exist only during construction.
  ComputePipeline(Device& device, std::string_view label, std::span<const std::uint32_t> spirv,
                  const std::vector<const BindGroupLayout*>& layouts,
                  const std::vector<SpecializationConstant>& constants = {});

  // Binds the pipeline and the groups (at sets 0, 1, ...) and dispatches, keeping everything alive.
  void dispatch(CommandEncoder& encoder, const std::vector<const BindGroup*>& groups, std::uint32_t x,
                std::uint32_t y = 1, std::uint32_t z = 1,
                const std::vector<std::uint32_t>& dynamic_offsets = {}) const;
  // The same with the workgroup counts read by the GPU from `arguments` at `offset` (three u32).
  void dispatch_indirect(CommandEncoder& encoder, const std::vector<const BindGroup*>& groups,
                         const Buffer& arguments, std::uint64_t offset) const;

  VkPipeline vk_pipeline() const;
  VkPipelineLayout vk_layout() const;
  const std::string& label() const;

 private:
  void bind(CommandEncoder& encoder, const std::vector<const BindGroup*>& groups,
            const std::vector<std::uint32_t>& dynamic_offsets) const;
  struct Object;
  std::shared_ptr<const Object> object_;
};

}  // namespace hal::gpu
