#include "game/client/graphics/pass/ray_marched/composite/ray_marched_composite_pass.h"

#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "game/client/graphics/debug_label.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"
#include "graphics_composite_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

template <class Handle>
void label(const hal::gpu::Device& device, VkObjectType type, Handle handle, const char* text) {
  device.core()->name(type, reinterpret_cast<std::uint64_t>(handle), text);
}

VkShaderModule shader_module(VkDevice device, std::span<const std::uint32_t> spirv) {
  auto info = hal::gpu::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  info.codeSize = spirv.size_bytes();
  info.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  BR_ASSERT(vkCreateShaderModule(device, &info, nullptr, &module) == VK_SUCCESS,
            "Ray marched composite shader was refused.");
  return module;
}

constexpr VkDescriptorType kBindingTypes[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
constexpr std::uint32_t kBindings = 3;

}  // namespace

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
  ~BindGroup() { vkDestroyDescriptorPool(device, pool, nullptr); }
};

RayMarchedCompositePipeline::RayMarchedCompositePipeline(hal::gpu::Device& device, VkFormat format)
    : objects_(std::make_shared<Objects>()) {
  Objects& o = *objects_;
  o.device = device.vk_device();
  o.labels = DebugLabels(device);

  VkDescriptorSetLayoutBinding bindings[kBindings] = {};
  for (std::uint32_t i = 0; i < kBindings; ++i)
    bindings[i] = {i, kBindingTypes[i], 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  auto set_info =
      hal::gpu::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = kBindings;
  set_info.pBindings = bindings;
  BR_ASSERT(vkCreateDescriptorSetLayout(o.device, &set_info, nullptr, &o.set_layout) == VK_SUCCESS,
            "Forward bind group layout was refused.");
  label(device, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, o.set_layout, "Forward bind group layout");

  auto layout_info = hal::gpu::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &o.set_layout;
  BR_ASSERT(vkCreatePipelineLayout(o.device, &layout_info, nullptr, &o.layout) == VK_SUCCESS,
            "Ray marched composite pipeline layout was refused.");

  const VkShaderModule vertex = shader_module(o.device, shaders::ray_marched_composite_vert);
  const VkShaderModule fragment = shader_module(o.device, shaders::ray_marched_composite_frag);
  label(device, VK_OBJECT_TYPE_SHADER_MODULE, vertex, "Ray marched composite shader");
  label(device, VK_OBJECT_TYPE_SHADER_MODULE, fragment, "Ray marched composite shader");
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (auto& stage : stages) stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment;
  stages[1].pName = "main";

  auto vertex_input =
      hal::gpu::vk_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  auto assembly = hal::gpu::vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  auto viewport =
      hal::gpu::vk_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster = hal::gpu::vk_struct<VkPipelineRasterizationStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  auto multisample = hal::gpu::vk_struct<VkPipelineMultisampleStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  auto blend =
      hal::gpu::vk_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamic =
      hal::gpu::vk_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  auto rendering = hal::gpu::vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;

  auto pipeline_info =
      hal::gpu::vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  pipeline_info.pNext = &rendering;
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages;
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &assembly;
  pipeline_info.pViewportState = &viewport;
  pipeline_info.pRasterizationState = &raster;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pColorBlendState = &blend;
  pipeline_info.pDynamicState = &dynamic;
  pipeline_info.layout = o.layout;
  const VkResult made = vkCreateGraphicsPipelines(o.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &o.pipeline);
  // The pipeline keeps what it needs of the modules.
  vkDestroyShaderModule(o.device, vertex, nullptr);
  vkDestroyShaderModule(o.device, fragment, nullptr);
  BR_ASSERT(made == VK_SUCCESS, "Ray marched composite pipeline was refused.");
  label(device, VK_OBJECT_TYPE_PIPELINE, o.pipeline, "Ray marched composite pipeline");
}

RayMarchedCompositePipeline::~RayMarchedCompositePipeline() = default;

void RayMarchedCompositePipeline::bind(hal::gpu::Device& device, const CompositeInputs& inputs) {
  auto group = std::make_shared<BindGroup>();
  group->device = objects_->device;
  group->inputs = inputs;
  VkDescriptorPoolSize sizes[kBindings] = {};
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
  label(device, VK_OBJECT_TYPE_DESCRIPTOR_SET, group->set, "Forward bind group");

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
  writes[0].pImageInfo = &primary;
  writes[1].pBufferInfo = &scene_properties;
  writes[2].pBufferInfo = &hashmap;
  vkUpdateDescriptorSets(group->device, kBindings, writes, 0, nullptr);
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
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                            0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  vkCmdSetScissor(commands, 0, 1, &scissor);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, objects_->pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, objects_->layout, 0, 1, &bind_group_->set, 0,
                          nullptr);
  vkCmdDraw(commands, 3, 1, 0, 0);
  vkCmdEndRendering(commands);
  objects_->labels.end(commands);
  encoder.keep(objects_);
  encoder.keep(bind_group_);
  encoder.keep(bind_group_->inputs.primary.object());
  encoder.keep(bind_group_->inputs.scene_properties.object());
  encoder.keep(bind_group_->inputs.hashmap.object());
}

}  // namespace graphics::pass::ray_marched
