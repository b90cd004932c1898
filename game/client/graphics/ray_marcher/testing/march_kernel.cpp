#include "game/client/graphics/ray_marcher/testing/march_kernel.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/fatal.h"
#include "game/hal/gpu/vk_struct.h"

namespace graphics::ray_marcher::testing {

struct MarchKernel::Objects {
  VkDevice device = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<const void> set_layouts[2];
  ~Objects() {
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyShaderModule(device, module, nullptr);
  }
};

MarchKernel::MarchKernel(hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
                         const BindGroupLayout& ray_marcher_layout)
    : objects_(std::make_shared<Objects>()),
      io_layout_(device, "Test kernel outputs layout",
                 {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}) {
  Objects& o = *objects_;
  o.device = device.vk_device();
  o.set_layouts[0] = ray_marcher_layout.object();
  o.set_layouts[1] = io_layout_.object();
  auto module_info = hal::gpu::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  module_info.codeSize = spirv.size_bytes();
  module_info.pCode = spirv.data();
  BR_ASSERT(vkCreateShaderModule(o.device, &module_info, nullptr, &o.module) == VK_SUCCESS,
            "Test kernel: shader module refused.");
  const VkDescriptorSetLayout sets[2] = {ray_marcher_layout.vk_layout(), io_layout_.vk_layout()};
  auto layout_info = hal::gpu::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = 2;
  layout_info.pSetLayouts = sets;
  BR_ASSERT(vkCreatePipelineLayout(o.device, &layout_info, nullptr, &o.layout) == VK_SUCCESS,
            "Test kernel: pipeline layout refused.");
  auto pipeline_info = hal::gpu::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = o.module;
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = o.layout;
  BR_ASSERT(vkCreateComputePipelines(o.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &o.pipeline) ==
                VK_SUCCESS,
            "Test kernel: compute pipeline refused.");
}

MarchKernel::~MarchKernel() = default;

void MarchKernel::dispatch(hal::gpu::Device& device, hal::gpu::CommandEncoder& encoder, const BindGroup& world,
                           const hal::gpu::Buffer& inputs, const hal::gpu::Buffer& outputs,
                           glm::uvec3 groups) const {
  const BindGroup io(device, "Test kernel outputs", io_layout_, {{inputs, {}}, {outputs, {}}});
  const VkCommandBuffer commands = encoder.vk_command_buffer();
  const VkDescriptorSet sets[2] = {world.vk_set(), io.vk_set()};
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, objects_->pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, objects_->layout, 0, 2, sets, 0, nullptr);
  vkCmdDispatch(commands, groups.x, groups.y, groups.z);
  encoder.keep(world.object());
  encoder.keep(io.object());
  encoder.keep(objects_);
}

void MarchKernel::run(graphics::testing::GpuHarness& gpu, const BindGroup& world, const hal::gpu::Buffer& inputs,
                      const hal::gpu::Buffer& outputs, glm::uvec3 groups) const {
  hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Test kernel");
  dispatch(gpu.device(), encoder, world, inputs, outputs, groups);
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  EXPECT_TRUE(gpu.device().wait_idle(std::chrono::seconds(120))) << "the kernel did not finish";
}

}  // namespace graphics::ray_marcher::testing
