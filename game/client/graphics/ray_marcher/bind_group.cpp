/*
 * Builds Vulkan descriptor set layouts and sets for compute shaders and ties their lifetime to
 * shared objects. A layout records its descriptor types, and a bind group reads them back to size
 * its pool, allocate its one set and write one resource per binding. The bind group's object also
 * holds the layout and the resources, so whoever holds that object keeps the whole chain alive.
 * When a Vulkan call fails, construction stops early and leaves the handle null.
 */
#include "game/client/graphics/ray_marcher/bind_group.h"

#include "base/fatal.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"

namespace graphics::ray_marcher {

// The destructor also runs after a failed creation, which is fine because Vulkan ignores a null
// layout handle.
struct BindGroupLayout::Object {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  std::vector<VkDescriptorType> bindings;
  ~Object() { vkDestroyDescriptorSetLayout(device, layout, nullptr); }
};

BindGroupLayout::BindGroupLayout(hal::gpu::Device& device, const std::string& label,
                                 const std::vector<VkDescriptorType>& bindings)
    : object_(std::make_shared<Object>()) {
  object_->device = device.vk_device();
  object_->bindings = bindings;
  std::vector<VkDescriptorSetLayoutBinding> entries;
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    // The position in the list is the binding number, and each binding holds a single descriptor.
    entries.push_back({i, bindings[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  }
  auto info = hal::gpu::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  info.bindingCount = static_cast<std::uint32_t>(entries.size());
  info.pBindings = entries.data();
  // A lost device is reported to its error handler; the layout then stays null, as the device's own objects do.
  if (!device.check(vkCreateDescriptorSetLayout(object_->device, &info, nullptr, &object_->layout), label)) return;
  device.core()->name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, reinterpret_cast<std::uint64_t>(object_->layout), label);
}

VkDescriptorSetLayout BindGroupLayout::vk_layout() const { return object_->layout; }
const std::vector<VkDescriptorType>& BindGroupLayout::bindings() const { return object_->bindings; }

// Each set has its own pool, and destroying the pool frees the set with it. The destructor body
// runs before the members are released, so the set is gone before the resources it names.
struct BindGroup::Object {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<const void>> keep;  // the layout and the bound resources
  ~Object() { vkDestroyDescriptorPool(device, pool, nullptr); }
};

BindGroup::BindGroup(hal::gpu::Device& device, const std::string& label, const BindGroupLayout& layout,
                     const std::vector<BindGroupEntry>& entries)
    : object_(std::make_shared<Object>()) {
  const std::vector<VkDescriptorType>& bindings = layout.bindings();
  BR_ASSERT(entries.size() == bindings.size(), "A bind group needs one resource per binding.");
  Object& o = *object_;
  o.device = device.vk_device();
  o.keep.push_back(layout.object());

  std::vector<VkDescriptorPoolSize> sizes;
  // A type may appear more than once, and Vulkan adds the counts up: two storage buffers give two
  // entries of 1, which is room for two.
  for (VkDescriptorType type : bindings) sizes.push_back({type, 1});
  auto pool_info = hal::gpu::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pool_info.pPoolSizes = sizes.data();
  if (!device.check(vkCreateDescriptorPool(o.device, &pool_info, nullptr, &o.pool), label)) return;
  const VkDescriptorSetLayout set_layout = layout.vk_layout();
  auto allocate = hal::gpu::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = o.pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &set_layout;
  // A layout whose creation failed is null and must not reach the allocation, so it is tested
  // first.
  if (set_layout == VK_NULL_HANDLE || !device.check(vkAllocateDescriptorSets(o.device, &allocate, &o.set), label)) {
    return;
  }
  device.core()->name(VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<std::uint64_t>(o.set), label);

  // Both arrays get their full size up front because the writes store pointers into them. Growing
  // them inside the loop could move the elements and leave earlier writes dangling.
  std::vector<VkDescriptorBufferInfo> buffer_infos(entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(entries.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    auto write = hal::gpu::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = o.set;
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = bindings[i];
    // Storage and uniform buffers use the entry's buffer; any other type is written as an image
    // and uses its view.
    if (bindings[i] == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || bindings[i] == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
      BR_ASSERT(static_cast<bool>(entries[i].buffer), "A buffer binding without a buffer.");
      buffer_infos[i] = {entries[i].buffer.vk_buffer(), 0, VK_WHOLE_SIZE};
      write.pBufferInfo = &buffer_infos[i];
      o.keep.push_back(entries[i].buffer.object());
    } else {
      BR_ASSERT(static_cast<bool>(entries[i].view), "A texture binding without a view.");
      // No sampler is written, and the image has to be in the general layout when a shader
      // accesses it.
      image_infos[i] = {VK_NULL_HANDLE, entries[i].view.vk_view(), VK_IMAGE_LAYOUT_GENERAL};
      write.pImageInfo = &image_infos[i];
      o.keep.push_back(entries[i].view.object());
    }
    writes.push_back(write);
  }
  vkUpdateDescriptorSets(o.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

VkDescriptorSet BindGroup::vk_set() const { return object_->set; }

}  // namespace graphics::ray_marcher
