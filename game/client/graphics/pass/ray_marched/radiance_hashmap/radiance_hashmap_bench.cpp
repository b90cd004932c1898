// One frame's maintenance of the radiance hash map at 1920 x 1080 on lavapipe: the dispatch indirect, initialize
// and clear programs over this frame's work list, with one cell per pixel (2,073,600 cells, the largest work list:
// the map's halves are 99 % full), per 2 pixels and per 2 x 2 pixels; every cell also seen last frame (a still
// camera, second argument 0) or none of them (a camera that moved, 1: every lookup of last frame's radiance misses).
// Only the maintenance is timed; the keys are inserted beforehand by a kernel standing in for the primary pass.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/testing/radiance_kernels.h"

namespace graphics::pass::ray_marched {
namespace {

constexpr scene::RenderSize kSize{1920, 1080};

using testing::Insertion;

void BM_RadianceMaintenance1920x1080(benchmark::State& state) {
  const auto pixels_per_cell = static_cast<std::uint32_t>(state.range(0));
  const bool moving = state.range(1) != 0;
  graphics::testing::GpuHarness gpu;
  RadianceHashmapResources map(gpu.device(), gpu.queue(), kSize, VK_FORMAT_R8G8B8A8_SRGB);
  graphics::testing::ComputeKernel insert(gpu.device(), kernels::radiance_insert_comp,
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                           VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const std::uint32_t pixels = kSize.width * kSize.height;
  // The cells of even and odd frames: the same ones, or others.
  std::vector<hal::gpu::Buffer> inputs;
  for (std::uint32_t shift : {0u, moving ? pixels : 0u}) {
    std::vector<Insertion> insertions(pixels);
    for (std::uint32_t i = 0; i < pixels; ++i) {
      const std::uint32_t cell = i / pixels_per_cell + shift;
      insertions[i].key = {0x80000000u | (cell & 0xffffffu), 0x80000000u | (cell >> 24)};
    }
    inputs.push_back(gpu.upload(std::as_bytes(std::span(insertions))));
  }
  const hal::gpu::Buffer slots = gpu.device().create_buffer("Slots", 4ull * pixels, hal::gpu::kUsageStorage);
  std::size_t frames = 0;
  auto frame = [&](bool timed) {
    map.update(gpu.device(), gpu.queue(), kSize, {kSize.width, kSize.height}, true);
    gpu.run(insert, {{map.hashmap_buffer()}, {inputs[frames++ % 2]}, {slots}}, {(pixels + 63) / 64, 1, 1});
    const auto start = std::chrono::steady_clock::now();
    if (!testing::run_maintenance(gpu, map)) state.SkipWithError("the GPU did not finish");
    if (timed)
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  frame(false);  // the first frame: nothing carried over yet
  for (auto _ : state) frame(true);
  state.counters["cells"] = static_cast<double>(pixels / pixels_per_cell);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(pixels / pixels_per_cell),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RadianceMaintenance1920x1080)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace graphics::pass::ray_marched
