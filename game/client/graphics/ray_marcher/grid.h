#pragma once
// The CPU side of the ray marcher's world grid: three slabs of 16 x 16 x 16 texels, one per level of detail, each
// mapping a cell of 256 << l voxels to the root of its region in the intersection buffer. A cell with coordinate c
// (position >> (8 + l), rounded down) lives in texel (c & 15) of slab l, so the grid is a window that wraps around
// the world; which cells it holds is decided by one window per level. The march masks are the constant table that
// lets a ray leave a node with no reachable set child at once.

#include <array>
#include <cstdint>
#include <span>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "game/world/bounding_box.h"

namespace graphics::ray_marcher {

inline constexpr std::uint32_t EMPTY_INTERSECTION_POINTER = 0xFFFF'FFFFu;
inline constexpr std::uint32_t kGridLength = 16;
inline constexpr std::uint32_t kGridLevels = 3;
inline constexpr std::uint32_t kGridCellsPerLevel = kGridLength * kGridLength * kGridLength;  // 4,096
inline constexpr std::uint32_t kGridTexels = kGridCellsPerLevel * kGridLevels;                 // 12,288

// One texel (rg32uint): the region's root word index, 0 for a region without voxels, EMPTY_INTERSECTION_POINTER
// for no region; the object slice stays 0 (no objects).
struct GridTexel {
  std::uint32_t entry_pointer = EMPTY_INTERSECTION_POINTER;
  std::uint32_t object_slice = 0;
};
static_assert(sizeof(GridTexel) == 8);
using Grid = std::array<GridTexel, kGridTexels>;

// What one cell of a level holds, as the grid rewrite reads it.
struct GridSlot {
  glm::ivec3 position{0};  // the region's minimum corner in voxels
  bool has_allocation = false;
  std::uint32_t entry_pointer = 0;
};

// One level: the window of cells it may show (voxels, maximum exclusive) and its 16 x 16 x 16 slots, slot (i, j, k)
// at i + 16 j + 256 k.
struct GridLevel {
  world::IAxisAlignedBoundingBox window;
  std::span<const GridSlot> slots;
};

// The texel index of slot (i, j, k) of level l.
constexpr std::uint32_t grid_index(std::uint32_t level, std::uint32_t i, std::uint32_t j, std::uint32_t k) {
  return kGridCellsPerLevel * level + kGridLength * kGridLength * k + kGridLength * j + i;
}

// Every texel's entry pointer from the levels: a slot's pointer where it holds an allocation and its region lies
// in the level's window, EMPTY_INTERSECTION_POINTER everywhere else. Object slices keep their values. A level with
// other than 4,096 slots is a broken invariant.
void write_grid_entries(Grid& grid, const std::array<GridLevel, kGridLevels>& levels);

// [octant][child]: bits 0-31 in x, 32-63 in y of the children a ray inside `child` moving into `octant` (bit a set
// when the direction's axis a is >= 0) can still reach, the child itself included.
using MarchMasks = std::array<std::array<glm::uvec4, 64>, 8>;
const MarchMasks& march_masks();

}  // namespace graphics::ray_marcher
