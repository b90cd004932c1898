#pragma once
// Test kernels over the shader library: set 0 is the ray marcher's bind group, set 1 two storage buffers (inputs,
// outputs) of the kernel's own.

#include <cstdint>
#include <span>

#include <glm/vec3.hpp>

#include "game/client/graphics/testing/gpu_harness.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::ray_marcher::testing {

class MarchKernel {
 public:
  MarchKernel(hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
              const hal::gpu::BindGroupLayout& ray_marcher_layout);

  // One dispatch with `world` at set 0 and the two buffers at set 1, submitted and waited for (bounded).
  void run(graphics::testing::GpuHarness& gpu, const hal::gpu::BindGroup& world, const hal::gpu::Buffer& inputs,
           const hal::gpu::Buffer& outputs, glm::uvec3 groups) const;

 private:
  hal::gpu::BindGroupLayout io_layout_;
  hal::gpu::ComputePipeline pipeline_;
};

}  // namespace graphics::ray_marcher::testing
