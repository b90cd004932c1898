/*
 * Lights a full screen with one Vulkan draw. The constructor builds the layouts and the pipeline
 * once for a single colour format, bind() wraps one set of inputs in a fresh descriptor set, and
 * record() writes the draw into the caller's encoder using whichever set is current. bind() has to
 * come before record(), which dereferences the current bind group. Both groups of handles are
 * shared with the encoder, so rebinding between frames leaves earlier recordings intact. No
 * barrier or layout transition is recorded here; those belong to the caller.
 */
#include "game/client/graphics/pass/ray_marched/composite/ray_marched_composite_pass.h"

#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "game/client/graphics/debug_label.h"
#include "game/client/graphics/full_screen_pipeline.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"
#include "graphics_composite_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

// These two names go both to the driver's debug labels and to the command observer, so the two
// views of a frame agree.
constexpr const char* kPipelineLabel = "Ray marched composite pipeline";
constexpr const char* kBindGroupLabel = "Forward bind group";

template <class Handle>
void label(const hal::gpu::Device& device, VkObjectType type, Handle handle, const char* text) {
  device.core()->name(type, reinterpret_cast<std::uint64_t>(handle), text);
}

// The array index is the binding number: 0 the primary texture, 1 the scene properties, 2 the hash
// map. The set layout, the pool sizes and the descriptor writes all read this table, so a change
// here reaches all three, but the info pointers set in bind() must be changed by hand.
constexpr VkDescriptorType kBindingTypes[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
constexpr std::uint32_t kBindings = 3;

}  // namespace

// Handles start null, and destroying a null handle does nothing in Vulkan, so a partly filled
// object can be torn down as long as `device` is set first.
struct RayMarchedCompositePipeline::Objects {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  DebugLabels labels;
  ~Objects() {
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  }
};

// A descriptor set of its own pool, and the resources it names, alive while any recorded command uses them.
struct RayMarchedCompositePipeline::BindGroup {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  CompositeInputs inputs;
  // Destroying the pool also frees the set allocated from it, so the set needs no call of its own.
  ~BindGroup() { vkDestroyDescriptorPool(device, pool, nullptr); }
};

RayMarchedCompositePipeline::RayMarchedCompositePipeline(hal::gpu::Device& device, VkFormat format)
    : objects_(std::make_shared<Objects>()) {
  Objects& o = *objects_;
  o.device = device.vk_device();
  o.labels = DebugLabels(device);

  VkDescriptorSetLayoutBinding bindings[kBindings] = {};
  // For i = 1 this gives binding 1, one uniform buffer, visible to the fragment stage only.
  for (std::uint32_t i = 0; i < kBindings; ++i)
    bindings[i] = {i, kBindingTypes[i], 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  const FullScreenLayouts layouts = create_full_screen_layouts(device, bindings, "Forward bind group layout",
                                                            "Ray marched composite pipeline layout");
  o.set_layout = layouts.set_layout;
  o.layout = layouts.layout;

  FullScreenPipelineInfo pipeline{};
  pipeline.vertex_spirv = shaders::ray_marched_composite_vert;
  pipeline.fragment_spirv = shaders::ray_marched_composite_frag;
  pipeline.layout = o.layout;
  // Dynamic rendering needs the pipeline's format to equal that of the view later passed to
  // record().
  pipeline.format = format;
  pipeline.shader_label = "Ray marched composite shader";
  pipeline.pipeline_label = kPipelineLabel;
  o.pipeline = create_full_screen_pipeline(device, pipeline);
}

RayMarchedCompositePipeline::~RayMarchedCompositePipeline() = default;

// Builds a whole new group instead of updating the current set, because Vulkan forbids writing an
// ordinary descriptor set that pending commands still use.
void RayMarchedCompositePipeline::bind(hal::gpu::Device& device, const CompositeInputs& inputs) {
  auto group = std::make_shared<BindGroup>();
  group->device = objects_->device;
  group->inputs = inputs;
  VkDescriptorPoolSize sizes[kBindings] = {};
  // Room for exactly one set: one descriptor of each type, matching maxSets = 1.
  for (std::uint32_t i = 0; i < kBindings; ++i) sizes[i] = {kBindingTypes[i], 1};
  auto pool_info = hal::gpu::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = kBindings;
  pool_info.pPoolSizes = sizes;
  BR_ASSERT(vkCreateDescriptorPool(group->device, &pool_info, nullptr, &group->pool) == VK_SUCCESS,
            "Forward bind group was refused.");
  auto allocate = hal::gpu::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = group->pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &objects_->set_layout;
  BR_ASSERT(vkAllocateDescriptorSets(group->device, &allocate, &group->set) == VK_SUCCESS,
            "Forward bind group was refused.");
  label(device, VK_OBJECT_TYPE_DESCRIPTOR_SET, group->set, kBindGroupLabel);

  // The image must really be in the general layout when the draw executes. The sampler stays null
  // because a sampled-image binding carries none.
  const VkDescriptorImageInfo primary{VK_NULL_HANDLE, inputs.primary.vk_view(), VK_IMAGE_LAYOUT_GENERAL};
  const VkDescriptorBufferInfo scene_properties{inputs.scene_properties.vk_buffer(), 0, VK_WHOLE_SIZE};
  const VkDescriptorBufferInfo hashmap{inputs.hashmap.vk_buffer(), 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet writes[kBindings] = {};
  for (std::uint32_t i = 0; i < kBindings; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = group->set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = kBindingTypes[i];
  }
  // The writes point at the locals above, which is enough because vkUpdateDescriptorSets reads
  // them before it returns.
  writes[0].pImageInfo = &primary;
  writes[1].pBufferInfo = &scene_properties;
  writes[2].pBufferInfo = &hashmap;
  vkUpdateDescriptorSets(group->device, kBindings, writes, 0, nullptr);
  // Replaced only once the new set is complete. The old group is destroyed here unless an encoder
  // still holds it.
  bind_group_ = std::move(group);
}

void RayMarchedCompositePipeline::record(hal::gpu::CommandEncoder& encoder, VkImageView target, VkImageLayout layout,
                                         VkExtent2D extent) const {
  const VkCommandBuffer commands = encoder.vk_command_buffer();
  auto colour = hal::gpu::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
  colour.imageView = target;
  colour.imageLayout = layout;
  // Load, not clear: the triangle overwrites every pixel anyway.
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  auto rendering = hal::gpu::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
  rendering.renderArea = {{0, 0}, extent};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  objects_->labels.begin(commands, kCompositePassLabel);
  vkCmdBeginRendering(commands, &rendering);
  // Viewport and scissor are taken from `extent` at each recording, so a resize needs a new bind
  // group but no new pipeline.
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                            0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  vkCmdSetScissor(commands, 0, 1, &scissor);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, objects_->pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, objects_->layout, 0, 1, &bind_group_->set, 0,
                          nullptr);
  // No vertex buffer is bound, so the vertex shader has to produce the three corners itself.
  vkCmdDraw(commands, 3, 1, 0, 0);
  vkCmdEndRendering(commands);
  objects_->labels.end(commands);
  // Reports the same draw when an observer is attached. The argument order differs from vkCmdDraw:
  // vertices 0 and 3, then instances 0 and 1.
  if (hal::gpu::CommandObserver* observer = encoder.observer()) {
    observer->begin_pass(kCompositePassLabel, target);
    observer->draw({kPipelineLabel, {kBindGroupLabel}, {}}, 0, 3, 0, 1);
    observer->end_pass();
  }
  // Keeps everything the commands refer to alive past a later bind() or the destruction of this
  // object. The target arrives as a raw view, so keeping it alive is left to the caller.
  encoder.keep(objects_);
  encoder.keep(bind_group_);
  encoder.keep(bind_group_->inputs.primary.object());
  encoder.keep(bind_group_->inputs.scene_properties.object());
  encoder.keep(bind_group_->inputs.hashmap.object());
}

}  // namespace graphics::pass::ray_marched
