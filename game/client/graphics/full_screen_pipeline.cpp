/*
 * Builds the Vulkan objects for a pass that draws over its whole target. A caller first makes the
 * layouts, then passes the pipeline layout together with the SPIR-V of both stages and the target
 * format to the pipeline function. Each creation result goes through BR_ASSERT with a message that
 * carries the caller's label. No state is kept between calls: shader modules live only while the
 * pipeline is being made, and the finished handles go to the caller.
 */
#include "game/client/graphics/full_screen_pipeline.h"

#include <string>

#include "base/fatal.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"

namespace graphics {
namespace {

// Vulkan gives each object kind its own handle type, while the naming call takes a plain 64-bit
// integer, so `type` must match the handle that is passed.
template <class Handle>
void label(const hal::gpu::Device& device, VkObjectType type, Handle handle, const char* text) {
  device.core()->name(type, reinterpret_cast<std::uint64_t>(handle), text);
}

// The caller has to destroy the module. The SPIR-V words are read during the call, so the span
// need not outlive it.
VkShaderModule shader_module(const hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
                             const char* shader_label) {
  auto info = hal::gpu::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // Vulkan wants the size in bytes although the code is an array of 32-bit words: 100 words give
  // 400.
  info.codeSize = spirv.size_bytes();
  info.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  BR_ASSERT(vkCreateShaderModule(device.vk_device(), &info, nullptr, &module) == VK_SUCCESS,
            std::string(shader_label) + " was refused.");
  label(device, VK_OBJECT_TYPE_SHADER_MODULE, module, shader_label);
  return module;
}

}  // namespace

// The set layout has to exist before the pipeline layout, which refers to it by handle.
FullScreenLayouts create_full_screen_layouts(const hal::gpu::Device& device,
                                             std::span<const VkDescriptorSetLayoutBinding> bindings,
                                             const char* set_layout_label, const char* layout_label) {
  FullScreenLayouts out;
  auto set_info =
      hal::gpu::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  set_info.pBindings = bindings.data();
  BR_ASSERT(vkCreateDescriptorSetLayout(device.vk_device(), &set_info, nullptr, &out.set_layout) == VK_SUCCESS,
            std::string(set_layout_label) + " was refused.");
  label(device, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, out.set_layout, set_layout_label);

  auto layout_info = hal::gpu::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = 1;
  // As the only entry this becomes set 0, the index that shaders and descriptor binding have to
  // use.
  layout_info.pSetLayouts = &out.set_layout;
  BR_ASSERT(vkCreatePipelineLayout(device.vk_device(), &layout_info, nullptr, &out.layout) == VK_SUCCESS,
            std::string(layout_label) + " was refused.");
  return out;
}

// The state structs below are locals linked by pointer, so all of them must stay alive until
// vkCreateGraphicsPipelines has returned.
VkPipeline create_full_screen_pipeline(const hal::gpu::Device& device, const FullScreenPipelineInfo& info) {
  const VkDevice handle = device.vk_device();
  const VkShaderModule vertex = shader_module(device, info.vertex_spirv, info.shader_label);
  const VkShaderModule fragment = shader_module(device, info.fragment_spirv, info.shader_label);
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (auto& stage : stages) stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex;
  // Both shaders must export their entry point as "main".
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment;
  stages[1].pName = "main";

  auto vertex_input =
      hal::gpu::vk_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  auto assembly = hal::gpu::vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  // The draw call decides the vertex count: a strip makes one triangle from 3 vertices and two
  // from 4.
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  auto viewport =
      hal::gpu::vk_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  // The counts are required even though the rectangles themselves are dynamic, so no viewport or
  // scissor pointer is set.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster = hal::gpu::vk_struct<VkPipelineRasterizationStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off the winding of the vertices does not matter, and frontFace below discards
  // nothing.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  auto multisample = hal::gpu::vk_struct<VkPipelineMultisampleStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // The empty braces leave blending disabled, so the shader's output replaces the target. They
  // also leave the write mask at zero, which would write no channel, hence the explicit mask.
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  auto blend =
      hal::gpu::vk_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  // The pipeline carries no values for these two, so a command buffer must set both before it
  // draws.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamic =
      hal::gpu::vk_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  // Takes the place of a render pass object. The format must equal that of the attachment view the
  // pass is recorded with, so a target of another format needs a pipeline of its own.
  auto rendering = hal::gpu::vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &info.format;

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
  pipeline_info.layout = info.layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The result is stored instead of checked at once, so that both modules are destroyed before a
  // failure can stop the process.
  const VkResult made = vkCreateGraphicsPipelines(handle, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
  // The pipeline keeps what it needs of the modules.
  vkDestroyShaderModule(handle, vertex, nullptr);
  vkDestroyShaderModule(handle, fragment, nullptr);
  BR_ASSERT(made == VK_SUCCESS, std::string(info.pipeline_label) + " was refused.");
  label(device, VK_OBJECT_TYPE_PIPELINE, pipeline, info.pipeline_label);
  return pipeline;
}

}  // namespace graphics
