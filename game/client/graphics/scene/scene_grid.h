#pragma once
// The Scene's pure parts: the level-of-detail radii from the camera and the settings, the cells of its three
// wrapping grids, and the windows that say which of them the ray marcher may show.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "game/client/graphics/ray_marcher/grid.h"
#include "game/client/graphics/ray_marcher/intersection_allocation.h"
#include "game/world/bounding_box.h"
#include "kestrine/kestrine.h"

namespace graphics::scene {

inline constexpr std::uint32_t kSceneLevels = ray_marcher::kGridLevels;
// The grid holds at most 15 cells of a level per axis: a wider box would put two cells on one texel.
inline constexpr std::uint32_t kMaxRadius = 7;

// Radii in cells of each level (0: 256-voxel chunks, 1: 512, 2: 1024), from the distance at which one voxel covers
// one pixel, the level-of-detail bias and the render distance in voxels. Every radius lies in 1..7.
std::array<std::uint32_t, kSceneLevels> level_of_detail_radii(const glm::mat4& inverse_projection,
                                                             std::uint32_t render_width, std::uint32_t render_height,
                                                             float lod_bias, std::uint32_t render_distance);

struct SceneUpload {
  ray_marcher::SharedIntersectionAllocation allocation;
  std::uint32_t entry_pointer = 0;  // the root's word index, 0 for a region without present voxels
  kestrine::Object object;          // whose IntersectionAs was uploaded
};

struct SceneCell {
  bool waiting = false;        // an upload is queued behind `fence`
  kestrine::Submission fence;  // meaningful while waiting
  std::optional<SceneUpload> upload;
  glm::ivec3 position{0};  // the region's minimum corner in voxels
  bool refused = false;    // the intersection buffer refused the last upload: queued again every frame
};

// 16 x 16 x 16 cells, index x + 16 y + 256 z.
using SceneGrid = std::vector<SceneCell>;

inline std::uint32_t cell_index(const glm::ivec3& cell) {
  const glm::ivec3 i = cell & 15;
  return static_cast<std::uint32_t>(i.x + 16 * i.y + 256 * i.z);
}

// The smallest box holding both (an empty box yields the other).
world::IAxisAlignedBoundingBox unite(const world::IAxisAlignedBoundingBox& a, const world::IAxisAlignedBoundingBox& b);

// The ray marcher's view of one grid.
std::vector<ray_marcher::GridSlot> grid_slots(const SceneGrid& grid);

}  // namespace graphics::scene
