#pragma once
// The machine's ray-march yardstick on lavapipe: one invocation per pixel of a 320 x 180 picture, a 64-step DDA
// through a 16 x 16 x 48 grid texture with one texel load per step (a floor of present cells from z = 40 on and a
// quarter percent scattered before it). Benchmarks of the renderer's passes report their rays/s beside its own.
//
//   GridMarchYardstick yardstick(gpu);
//   for (auto _ : state) yardstick.run();

#include <cstdint>

#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::testing {

class GridMarchYardstick {
 public:
  static constexpr std::uint32_t kWidth = 320;
  static constexpr std::uint32_t kHeight = 180;

  // Builds the grid and the kernel and runs it once (pipeline warm-up, steps counted).
  explicit GridMarchYardstick(GpuHarness& gpu);

  // One frame of the kernel, submitted and waited for.
  void run();
  // DDA steps of all rays of one frame.
  double steps_per_frame() const { return steps_per_frame_; }

 private:
  GpuHarness& gpu_;
  hal::gpu::Texture grid_;
  hal::gpu::TextureView view_;
  ComputeKernel kernel_;
  hal::gpu::Buffer hits_;
  double steps_per_frame_ = 0.0;
};

}  // namespace graphics::testing
