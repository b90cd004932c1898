#pragma once
// Test kernels over the shader library: set 0 is the ray marcher's bind group, set 1 two storage buffers (inputs,
// outputs) of the kernel's own.

#include <cstdint>
#include <memory>
#include <span>

#include <glm/vec3.hpp>

#include "game/client/graphics/ray_marcher/bind_group.h"
#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::ray_marcher::testing {

class MarchKernel {
 public:
  MarchKernel(hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
              const BindGroupLayout& ray_marcher_layout);
  ~MarchKernel();
  MarchKernel(const MarchKernel&) = delete;
  MarchKernel& operator=(const MarchKernel&) = delete;

  // Records one dispatch with `world` at set 0 and the two buffers at set 1.
  void dispatch(hal::gpu::Device& device, hal::gpu::CommandEncoder& encoder, const BindGroup& world,
                const hal::gpu::Buffer& inputs, const hal::gpu::Buffer& outputs, glm::uvec3 groups) const;
  // The same, submitted, and waited for (bounded).
  void run(graphics::testing::GpuHarness& gpu, const BindGroup& world, const hal::gpu::Buffer& inputs,
           const hal::gpu::Buffer& outputs, glm::uvec3 groups) const;

 private:
  struct Objects;
  std::shared_ptr<Objects> objects_;
  BindGroupLayout io_layout_;
};

}  // namespace graphics::ray_marcher::testing
