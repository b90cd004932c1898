// The machine's ray-march yardstick on lavapipe at 320 x 180 (one invocation per pixel, a 64-step DDA through a
// 16 x 16 x 48 grid texture, one texel load per step), and an empty frame through the render encoder.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/testing/gpu_harness.h"
#include "graphics_testing_shaders.h"

namespace graphics {
namespace {

using testing::ComputeKernel;
using testing::GpuHarness;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
constexpr glm::uvec3 kGrid{16, 16, 48};

// A floor of present cells from z = 40 on, and a quarter percent of present cells scattered before it.
hal::gpu::Texture make_grid(GpuHarness& gpu) {
  std::vector<std::uint32_t> cells(kGrid.x * kGrid.y * kGrid.z);
  std::mt19937 random(1);
  for (std::uint32_t i = 0; i < cells.size(); ++i) {
    const std::uint32_t z = i / (kGrid.x * kGrid.y);
    cells[i] = z >= 40 || random() % 400 == 0 ? 0x8000'0001u : 0u;
  }
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Grid";
  descriptor.width = kGrid.x;
  descriptor.height = kGrid.y;
  descriptor.depth = kGrid.z;
  descriptor.three_dimensional = true;
  descriptor.format = VK_FORMAT_R32_UINT;
  descriptor.usage = hal::gpu::kTextureBinding;
  hal::gpu::Texture grid = gpu.device().create_texture(descriptor);
  const hal::gpu::Buffer staging = gpu.upload(std::as_bytes(std::span(cells)));
  hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Grid upload");
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {kGrid.x, kGrid.y, kGrid.z};
  hal::gpu::transition(encoder.vk_command_buffer(), grid.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                       VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(encoder.vk_command_buffer(), staging.vk_buffer(), grid.vk_image(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  hal::gpu::transition(encoder.vk_command_buffer(), grid.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
  encoder.keep(staging.object());
  encoder.keep(grid.object());
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  return grid;
}

void BM_GridMarch320x180(benchmark::State& state) {
  GpuHarness gpu;
  const hal::gpu::Texture grid = make_grid(gpu);
  const hal::gpu::TextureView view = gpu.device().create_view(grid, VK_FORMAT_R32_UINT);
  ComputeKernel kernel(gpu.device(), testing::kernels::grid_march_comp,
                       {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const hal::gpu::Buffer hits =
      gpu.device().create_buffer("Hits", kWidth * kHeight * sizeof(std::uint32_t), hal::gpu::kUsageStorage);
  const glm::uvec3 groups{(kWidth + 7) / 8, (kHeight + 7) / 8, 1};
  gpu.run(kernel, {{{}, view}, {hits}}, groups);  // pipeline warm-up
  const std::vector<std::byte> bytes = gpu.read(hits);
  std::vector<std::uint32_t> steps(kWidth * kHeight);
  std::memcpy(steps.data(), bytes.data(), bytes.size());
  const double steps_per_frame = std::accumulate(steps.begin(), steps.end(), 0.0);
  for (auto _ : state) gpu.run(kernel, {{{}, view}, {hits}}, groups);
  state.counters["rays/s"] =
      benchmark::Counter(static_cast<double>(kWidth * kHeight), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps/s"] = benchmark::Counter(steps_per_frame, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps/ray"] = steps_per_frame / (kWidth * kHeight);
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
