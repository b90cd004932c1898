/*
 * Runs a test compute shader against the ray marcher's bind group and waits for the device to go
 * idle, so outputs can be read as soon as run() returns.
 */
#include "game/client/graphics/ray_marcher/testing/march_kernel.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace graphics::ray_marcher::testing {

// The order of the two layouts fixes the set numbers; run() must pass its groups in the same
// order.
MarchKernel::MarchKernel(hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
                         const hal::gpu::BindGroupLayout& ray_marcher_layout)
    : io_layout_(device, "Test kernel inputs and outputs layout",
                 {{hal::gpu::BindingKind::storage_buffer}, {hal::gpu::BindingKind::storage_buffer}}),
      pipeline_(device, "Test kernel", spirv, {&ray_marcher_layout, &io_layout_}) {}

void MarchKernel::run(graphics::testing::GpuHarness& gpu, const hal::gpu::BindGroup& world,
                      const hal::gpu::Buffer& inputs, const hal::gpu::Buffer& outputs, glm::uvec3 groups) const {
  // Made anew per call, so one kernel can serve different buffers.
  const hal::gpu::BindGroup io(gpu.device(), "Test kernel inputs and outputs", io_layout_,
                               {{.buffer = inputs}, {.buffer = outputs}});
  hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Test kernel");
  pipeline_.dispatch(encoder, {&world, &io}, groups.x, groups.y, groups.z);
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  // A timeout records a failure but does not stop the caller.
  EXPECT_TRUE(gpu.device().wait_idle(std::chrono::seconds(120))) << "the kernel did not finish";
}

}  // namespace graphics::ray_marcher::testing
