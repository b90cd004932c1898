/*
 * Turns the camera and settings into cell radii per level, joins bounding boxes and reduces grid
 * cells to the ray marcher's slots. The functions share no state and don't call one another. Each
 * works from its arguments alone, so they may run in any order.
 */
#include "game/client/graphics/scene/scene_grid.h"

#include <algorithm>
#include <cmath>

#include <glm/vec4.hpp>

namespace graphics::scene {

std::array<std::uint32_t, kSceneLevels> level_of_detail_radii(const glm::mat4& inverse_projection,
                                                             std::uint32_t render_width, std::uint32_t render_height,
                                                             float lod_bias, std::uint32_t render_distance) {
  // std::max keeps its first argument when the comparison fails, so a NaN bias becomes 0.1.
  const float bias = std::min(1.0f, std::max(0.1f, lod_bias));
  const glm::vec4 v = inverse_projection * glm::vec4(2.0f / static_cast<float>(render_width),
                                                     2.0f / static_cast<float>(render_height), 1.0f, 1.0f);
  const float ratio_x = v.z / v.x;
  const float ratio_y = v.z / v.y;
  const float a = std::isnan(ratio_x) ? ratio_y : std::max(ratio_x, ratio_y);
  // The factor is 1/256, which turns voxels into level 0 cells, rounded up: a = 1087 with bias 1
  // gives ceil(4.25) = 5.
  const float product = std::ceil(std::max(a, 512.0f) * bias * 0.00390625f);
  // A negative or not-a-number product gives 0; the float-to-integer conversion saturates.
  std::uint32_t k = !(product > 0.0f) ? 0u : product >= 4294967040.0f ? 0xFFFF'FF00u : static_cast<std::uint32_t>(product);
  k = k == 0 ? 1 : std::min(k, kMaxRadius);
  const std::uint32_t rd = render_distance;
  // A render distance shorter than k cells cuts the radius down: k = 5 and rd = 1000 give radii 3,
  // 1 and 1.
  const std::uint32_t r0 = rd >= (k << 8) ? k : std::max(rd >> 8, 1u);
  const std::uint32_t r1 = rd >= (k << 9) ? k : std::max(rd >> 9, 1u);
  // Clamped like the others: from a render distance of 8192 on, a wider box would alias grid cells.
  const std::uint32_t r2 = std::min(std::max(rd >> 10, 1u), kMaxRadius);
  return {r0, r1, r2};
}

world::IAxisAlignedBoundingBox unite(const world::IAxisAlignedBoundingBox& a, const world::IAxisAlignedBoundingBox& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return world::IAxisAlignedBoundingBox(glm::min(a.min, b.min), glm::max(a.max, b.max));
}

std::vector<ray_marcher::GridSlot> grid_slots(const SceneGrid& grid) {
  std::vector<ray_marcher::GridSlot> slots(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const SceneCell& cell = grid[i];
    // An uploaded region without voxels also has entry pointer 0, so the flag is what tells it
    // from a missing upload.
    slots[i] = {cell.position, cell.upload.has_value(), cell.upload ? cell.upload->entry_pointer : 0};
  }
  return slots;
}

}  // namespace graphics::scene
