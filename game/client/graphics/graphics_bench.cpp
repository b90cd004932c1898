// The machine's ray-march yardstick on lavapipe at 320 x 180 (one invocation per pixel, a 64-step DDA through a
// 16 x 16 x 48 grid texture, one texel load per step), and an empty frame through the render encoder.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/graphics/testing/grid_march_yardstick.h"

namespace graphics {
namespace {

using testing::GpuHarness;

void BM_GridMarch320x180(benchmark::State& state) {
  GpuHarness gpu;
  testing::GridMarchYardstick yardstick(gpu);
  for (auto _ : state) yardstick.run();
  constexpr double kRays = testing::GridMarchYardstick::kWidth * testing::GridMarchYardstick::kHeight;
  state.counters["rays/s"] = benchmark::Counter(kRays, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps/s"] =
      benchmark::Counter(yardstick.steps_per_frame(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps/ray"] = yardstick.steps_per_frame() / kRays;
}
BENCHMARK(BM_GridMarch320x180)->Unit(benchmark::kMillisecond)->UseRealTime();

// FrameTick to a finished empty frame: the five phases, the encoder swap, the submission and the GPU's run of it.
void BM_EmptyFrame(benchmark::State& state) {
  GpuHarness gpu;
  gpu.context().flush(framework::InstallSystem::of<testing::OffscreenEncoder>(),
                      framework::InstallSystem::of<testing::OffscreenFrameDriver>());
  for (auto _ : state) {
    gpu.context().flush(timing::FrameTick{});
    if (!gpu.device().wait_idle(std::chrono::seconds(60))) state.SkipWithError("the GPU did not go idle");
    gpu.device().poll();
  }
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics
