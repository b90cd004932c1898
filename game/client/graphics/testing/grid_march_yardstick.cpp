/*
 * Measures a fixed ray-march workload: it fills a small 3D texture with a repeatable pattern,
 * dispatches a compute kernel over it and sums the per-pixel counts that the kernel writes.
 * Construction uploads the grid, creates the view, kernel and result buffer, then runs one frame
 * and reads the counts back. Later runs repeat that same dispatch on the same resources, so the
 * total taken once stands for each of them.
 */
#include "game/client/graphics/testing/grid_march_yardstick.h"

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "graphics_testing_shaders.h"

namespace graphics::testing {

namespace {

constexpr glm::uvec3 kGrid{16, 16, 48};
// Rounds up to whole groups of 8: 320 columns give 40 groups, and 180 rows give 187 / 8 = 23,
// which reach 184 rows.
constexpr glm::uvec3 kGroups{(GridMarchYardstick::kWidth + 7) / 8, (GridMarchYardstick::kHeight + 7) / 8, 1};

hal::gpu::Texture make_grid(GpuHarness& gpu) {
  std::vector<std::uint32_t> cells(kGrid.x * kGrid.y * kGrid.z);
  // The constant seed and the standard's fixed mt19937 sequence give the same cells on each run,
  // so timings stay comparable.
  std::mt19937 random(1);
  for (std::uint32_t i = 0; i < cells.size(); ++i) {
    // x runs fastest, then y, then z, the order the tightly packed copy below expects. A layer is
    // 256 cells, so the floor starts at i = 10240.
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
  // The old layout named here is GENERAL, so the new texture must already be in it; the second
  // transition puts it back for the kernel.
  hal::gpu::transition(encoder.vk_command_buffer(), grid.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                       VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(encoder.vk_command_buffer(), staging.vk_buffer(), grid.vk_image(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  hal::gpu::transition(encoder.vk_command_buffer(), grid.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
  // Nothing here waits for the copy, and `staging` goes out of scope on return, so the encoder has
  // to hold both objects.
  encoder.keep(staging.object());
  encoder.keep(grid.object());
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  return grid;
}

}  // namespace

GridMarchYardstick::GridMarchYardstick(GpuHarness& gpu)
    : gpu_(gpu),
      grid_(make_grid(gpu)),
      view_(gpu.device().create_view(grid_, VK_FORMAT_R32_UINT)),
      kernel_(gpu.device(), kernels::grid_march_comp,
              {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}),
      hits_(gpu.device().create_buffer("Hits", kWidth * kHeight * sizeof(std::uint32_t), hal::gpu::kUsageStorage)) {
  run();
  const std::vector<std::byte> bytes = gpu_.read(hits_);
  std::vector<std::uint32_t> steps(kWidth * kHeight);
  std::memcpy(steps.data(), bytes.data(), bytes.size());
  // The 0.0 start value makes the sum a double.
  steps_per_frame_ = std::accumulate(steps.begin(), steps.end(), 0.0);
}

// The resources follow the order of the kernel's binding types: the grid view is binding 0, the
// result buffer binding 1.
void GridMarchYardstick::run() { gpu_.run(kernel_, {{{}, view_}, {hits_}}, kGroups); }

}  // namespace graphics::testing
