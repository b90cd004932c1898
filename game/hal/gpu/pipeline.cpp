/*
 * Builds the Vulkan objects behind compute work and ties their lifetimes to shared Object records,
 * whose destructors destroy the handles. A failed creation goes through the device core's check
 * and leaves a null handle, which the dispatch calls test before recording. The binding kinds
 * given to a layout decide the descriptor types in the layout, in each bind group's pool and in
 * its writes, so the three agree. Both dispatch calls go through bind, which records the sets and
 * hands the encoder shared owners of the pipeline and groups.
 */
#include "game/hal/gpu/pipeline.h"

#include <string>

#include "base/fatal.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"

namespace hal::gpu {

namespace {

// Object naming takes each handle as a 64-bit integer, while Vulkan declares handles as pointers
// on 64-bit platforms, hence the reinterpret_cast.
template <class Handle>
std::uint64_t handle_bits(Handle handle) {
  return reinterpret_cast<std::uint64_t>(handle);
}

// Both storage buffer kinds map to one type because Vulkan has no read-only storage descriptor;
// the shader declares that access itself. The switch has no default, so a compiler can warn when a
// new kind is left out.
VkDescriptorType descriptor_type(BindingKind kind) {
  switch (kind) {
    case BindingKind::uniform_buffer:
      return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingKind::storage_buffer:
    case BindingKind::read_only_storage_buffer:
      return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingKind::dynamic_uniform_buffer:
      return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    case BindingKind::sampled_texture:
      return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingKind::storage_texture:
      return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingKind::sampler:
      return VK_DESCRIPTOR_TYPE_SAMPLER;
  }
  base::fatal("Unknown binding kind.");
}

// Chooses between the buffer and image halves of a descriptor write. A new buffer kind must be
// added here as well as in descriptor_type, or the bind group would treat it as a texture and ask
// for a view.
bool is_buffer(BindingKind kind) {
  return kind == BindingKind::uniform_buffer || kind == BindingKind::storage_buffer ||
         kind == BindingKind::read_only_storage_buffer || kind == BindingKind::dynamic_uniform_buffer;
}

}  // namespace

// ---- bind group layouts ----

struct BindGroupLayout::Object {
  // Shared ownership keeps core->device readable in the destructor, however late the last
  // reference to this object is dropped.
  std::shared_ptr<detail::DeviceCore> core;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ~Object() {
    if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
  }
};

BindGroupLayout::BindGroupLayout(Device& device, std::string_view label, std::vector<BindingEntry> entries)
    : entries_(std::move(entries)) {
  detail::DeviceCore& core = *device.core();
  core.require_gpu();
  auto object = std::make_shared<Object>();
  object->core = device.core();
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Reads entries_, since the parameter was already moved from. Entries {storage_buffer, sampler}
  // become binding 0, a storage buffer, and binding 1, a sampler, each with a single descriptor.
  for (std::uint32_t i = 0; i < entries_.size(); ++i)
    bindings.push_back({i, descriptor_type(entries_[i].kind), 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
  auto info = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  // Vulkan doesn't promise a usable output handle after a failure, so it is reset to null and the
  // destructor has nothing to destroy.
  if (!core.check(vkCreateDescriptorSetLayout(core.device, &info, nullptr, &object->layout),
                  "Creating a bind group layout"))
    object->layout = VK_NULL_HANDLE;
  core.name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, handle_bits(object->layout), std::string(label));
  layout_ = object->layout;
  // The member is a shared_ptr to const void, yet the last release still runs ~Object, because
  // make_shared recorded the real type. The raw handle is copied to layout_ as it can't be read
  // through a void pointer.
  object_ = std::move(object);
}

VkDescriptorSetLayout BindGroupLayout::vk_layout() const { return layout_; }

// ---- samplers ----

struct Sampler::Object {
  std::shared_ptr<detail::DeviceCore> core;
  VkSampler sampler = VK_NULL_HANDLE;
  ~Object() {
    if (sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
  }
};

Sampler::Sampler(Device& device, std::string_view label, const Descriptor& descriptor) {
  detail::DeviceCore& core = *device.core();
  core.require_gpu();
  auto object = std::make_shared<Object>();
  object->core = device.core();
  auto info = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  info.magFilter = descriptor.filter;
  info.minFilter = descriptor.filter;
  info.mipmapMode = descriptor.mipmap;
  info.addressModeU = descriptor.address;
  info.addressModeV = descriptor.address;
  info.addressModeW = descriptor.address;
  info.minLod = descriptor.min_lod;
  info.maxLod = descriptor.max_lod;
  // A ratio of 1 means no anisotropic filtering.
  info.maxAnisotropy = 1.0f;
  if (!core.check(vkCreateSampler(core.device, &info, nullptr, &object->sampler), "Creating a sampler"))
    object->sampler = VK_NULL_HANDLE;
  core.name(VK_OBJECT_TYPE_SAMPLER, handle_bits(object->sampler), std::string(label));
  sampler_ = object->sampler;
  object_ = std::move(object);
}

VkSampler Sampler::vk_sampler() const { return sampler_; }

// ---- bind groups ----

struct BindGroup::Object {
  std::shared_ptr<detail::DeviceCore> core;
  // Destroying the pool also frees the set allocated from it, so the set needs no call of its own.
  // The destructor body runs before the members are released, so the set is gone before its
  // resources can be.
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<const void>> resources;  // the layout and every bound resource
  ~Object() {
    if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, pool, nullptr);
  }
};

BindGroup::BindGroup(Device& device, std::string_view label, const BindGroupLayout& layout,
                     const std::vector<BindGroupEntry>& entries)
    : label_(label) {
  const std::vector<BindingEntry>& kinds = layout.entries();
  // Entries and kinds are matched purely by index, so a missing entry would shift or overrun
  // everything after it.
  BR_ASSERT(entries.size() == kinds.size(), "A bind group needs one entry per binding of its layout.");
  detail::DeviceCore& core = *device.core();
  core.require_gpu();
  auto object = std::make_shared<Object>();
  object->core = device.core();
  object->resources.push_back(layout.keep_alive());

  std::vector<VkDescriptorPoolSize> sizes;
  // One size per binding, without merging equal types: Vulkan adds up repeated entries, so three
  // storage buffers give three sizes of 1 and room for 3 descriptors.
  for (const BindingEntry& entry : kinds) sizes.push_back({descriptor_type(entry.kind), 1});
  auto pool_info = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pool_info.pPoolSizes = sizes.data();
  if (!core.check(vkCreateDescriptorPool(core.device, &pool_info, nullptr, &object->pool),
                  "Creating a bind group")) {
    // The group stays usable as an object with a null set_. object_ is still assigned, so
    // keep_alive() returns a real owner in this case too.
    object->pool = VK_NULL_HANDLE;
    object_ = std::move(object);
    return;
  }
  const VkDescriptorSetLayout set_layout = layout.vk_layout();
  auto allocate = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = object->pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &set_layout;
  if (!core.check(vkAllocateDescriptorSets(core.device, &allocate, &set_), "Allocating a bind group")) {
    // The pool was created, so it stays in the object and is destroyed with it.
    set_ = VK_NULL_HANDLE;
    object_ = std::move(object);
    return;
  }
  core.name(VK_OBJECT_TYPE_DESCRIPTOR_SET, handle_bits(set_), std::string(label));

  // Sized in full before the loop because each write stores a pointer to its element. Growing
  // these vectors with push_back could move the elements and leave earlier writes pointing at
  // freed memory.
  std::vector<VkDescriptorBufferInfo> buffer_infos(entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(entries.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const BindGroupEntry& entry = entries[i];
    auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set_;
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = descriptor_type(kinds[i].kind);
    if (is_buffer(kinds[i].kind)) {
      BR_ASSERT(static_cast<bool>(entry.buffer), "A buffer binding needs a buffer.");
      // For a dynamic uniform buffer, the offset given at bind time is added to this zero offset
      // and the range stays fixed: size 256 with a dynamic offset of 512 exposes bytes 512 to 767.
      buffer_infos[i] = {entry.buffer.vk_buffer(), 0, entry.size};
      write.pBufferInfo = &buffer_infos[i];
      object->resources.push_back(entry.buffer.object());
    } else if (kinds[i].kind == BindingKind::sampler) {
      BR_ASSERT(entry.sampler != nullptr, "A sampler binding needs a sampler.");
      image_infos[i] = {entry.sampler->vk_sampler(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
      write.pImageInfo = &image_infos[i];
      object->resources.push_back(entry.sampler->keep_alive());
    } else {
      BR_ASSERT(static_cast<bool>(entry.view), "A texture binding needs a view.");
      // The layout named here must match the image's actual layout when the shader runs.
      // Queue::write_texture returns textures to the general layout after each copy for this
      // reason.
      image_infos[i] = {VK_NULL_HANDLE, entry.view.vk_view(), VK_IMAGE_LAYOUT_GENERAL};
      write.pImageInfo = &image_infos[i];
      object->resources.push_back(entry.view.object());
    }
    writes.push_back(write);
  }
  vkUpdateDescriptorSets(core.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  object_ = std::move(object);
}

// ---- compute pipelines ----

struct ComputePipeline::Object {
  std::shared_ptr<detail::DeviceCore> core;
  std::string label;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  ~Object() {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(core->device, layout, nullptr);
  }
};

ComputePipeline::ComputePipeline(Device& device, std::string_view label, std::span<const std::uint32_t> spirv,
                                 const std::vector<const BindGroupLayout*>& layouts,
                                 const std::vector<SpecializationConstant>& constants) {
  detail::DeviceCore& core = *device.core();
  core.require_gpu();
  auto object = std::make_shared<Object>();
  object->core = device.core();
  object->label = label;

  // The module is needed only while the pipeline is created, so it stays a local and is destroyed
  // below whether or not that creation succeeds.
  VkShaderModule module = VK_NULL_HANDLE;
  auto module_info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // Vulkan wants the code size in bytes although the pointer is to 32-bit words: 250 words give
  // 1000.
  module_info.codeSize = spirv.size_bytes();
  module_info.pCode = spirv.data();
  const bool have_module =
      core.check(vkCreateShaderModule(core.device, &module_info, nullptr, &module), "Creating a shader module");

  std::vector<VkDescriptorSetLayout> set_layouts;
  // The position in `layouts` becomes the set number, so groups must be passed to dispatch in the
  // same order.
  for (const BindGroupLayout* layout : layouts) set_layouts.push_back(layout->vk_layout());
  auto layout_info = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = static_cast<std::uint32_t>(set_layouts.size());
  layout_info.pSetLayouts = set_layouts.data();
  if (!core.check(vkCreatePipelineLayout(core.device, &layout_info, nullptr, &object->layout),
                  "Creating a pipeline layout"))
    object->layout = VK_NULL_HANDLE;

  std::vector<VkSpecializationMapEntry> map;
  std::vector<std::uint32_t> values;
  for (const SpecializationConstant& constant : constants) {
    // Values are packed four bytes apart, and the offset is taken before the value is appended:
    // constants with ids 0 and 3 get offsets 0 and 4. The ids need not be contiguous.
    map.push_back({constant.id, static_cast<std::uint32_t>(values.size() * sizeof(std::uint32_t)),
                   sizeof(std::uint32_t)});
    values.push_back(constant.bits);
  }
  // Takes the data pointers only once both vectors have stopped growing; they must stay untouched
  // until the pipeline is created.
  VkSpecializationInfo specialization{static_cast<std::uint32_t>(map.size()), map.data(),
                                      values.size() * sizeof(std::uint32_t), values.data()};
  // If the module or the layout failed, the pipeline stays null and dispatching it records
  // nothing.
  if (have_module && object->layout != VK_NULL_HANDLE) {
    auto info = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = constants.empty() ? nullptr : &specialization;
    info.layout = object->layout;
    if (!core.check(vkCreateComputePipelines(core.device, VK_NULL_HANDLE, 1, &info, nullptr, &object->pipeline),
                    "Creating a compute pipeline"))
      object->pipeline = VK_NULL_HANDLE;
    core.name(VK_OBJECT_TYPE_PIPELINE, handle_bits(object->pipeline), std::string(label));
  }
  if (have_module) vkDestroyShaderModule(core.device, module, nullptr);
  // Assigned on failure too, so the accessors can dereference object_ without a check.
  object_ = std::move(object);
}

VkPipeline ComputePipeline::vk_pipeline() const { return object_->pipeline; }
VkPipelineLayout ComputePipeline::vk_layout() const { return object_->layout; }
const std::string& ComputePipeline::label() const { return object_->label; }

namespace {

// Describes a dispatch to the observer by labels. Callers build it only when an observer is
// attached, so ordinary recording doesn't pay for the string copies.
CommandObserver::Bindings observed(const std::string& pipeline, const std::vector<const BindGroup*>& groups,
                                   const std::vector<std::uint32_t>& dynamic_offsets) {
  CommandObserver::Bindings bindings{pipeline, {}, dynamic_offsets};
  for (const BindGroup* group : groups) bindings.groups.push_back(group->label());
  return bindings;
}

}  // namespace

void ComputePipeline::bind(CommandEncoder& encoder, const std::vector<const BindGroup*>& groups,
                           const std::vector<std::uint32_t>& dynamic_offsets) const {
  const VkCommandBuffer commands = encoder.vk_command_buffer();
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, object_->pipeline);
  std::vector<VkDescriptorSet> sets;
  for (const BindGroup* group : groups) {
    // groups[i] lands at set i, because binding starts at set 0.
    sets.push_back(group->vk_set());
    encoder.keep(group->keep_alive());
  }
  // Vulkan requires at least one set in this call, so a pipeline without groups skips it. With
  // groups, dynamic_offsets must hold one value per dynamic uniform buffer, ordered by set and
  // then by binding.
  if (!sets.empty())
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, object_->layout, 0,
                            static_cast<std::uint32_t>(sets.size()), sets.data(),
                            static_cast<std::uint32_t>(dynamic_offsets.size()), dynamic_offsets.data());
  // Keeps both the pipeline and its layout alive, as the commands hold only raw handles.
  encoder.keep(object_);
}

void ComputePipeline::dispatch(CommandEncoder& encoder, const std::vector<const BindGroup*>& groups,
                               std::uint32_t x, std::uint32_t y, std::uint32_t z,
                               const std::vector<std::uint32_t>& dynamic_offsets) const {
  if (object_->pipeline == VK_NULL_HANDLE) return;  // creation failed: the error handler has it
  // No barrier is recorded here or in bind. When one dispatch reads what an earlier one wrote, the
  // caller has to put CommandEncoder::barrier() between them.
  bind(encoder, groups, dynamic_offsets);
  vkCmdDispatch(encoder.vk_command_buffer(), x, y, z);
  if (CommandObserver* observer = encoder.observer())
    observer->dispatch(observed(object_->label, groups, dynamic_offsets), x, y, z);
}

void ComputePipeline::dispatch_indirect(CommandEncoder& encoder, const std::vector<const BindGroup*>& groups,
                                        const Buffer& arguments, std::uint64_t offset) const {
  // Three 32-bit counts take 12 bytes, so a 16-byte buffer accepts offset 4 and refuses offset 8.
  BR_ASSERT(offset + 12 <= arguments.size(), "Indirect arguments past the end of the buffer.");
  if (object_->pipeline == VK_NULL_HANDLE || arguments.vk_buffer() == VK_NULL_HANDLE) return;
  // Passes no dynamic offsets, so groups with a dynamic uniform buffer can't be used with an
  // indirect dispatch: Vulkan expects an offset for each of them.
  bind(encoder, groups, {});
  encoder.keep(arguments.object());
  vkCmdDispatchIndirect(encoder.vk_command_buffer(), arguments.vk_buffer(), offset);
  if (CommandObserver* observer = encoder.observer())
    observer->dispatch_indirect(observed(object_->label, groups, {}), arguments.vk_buffer(), offset);
}

}  // namespace hal::gpu
