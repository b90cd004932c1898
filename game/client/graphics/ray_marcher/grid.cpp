/*
 * Computes the two tables of the ray marcher's grid: the entry pointer of each grid texel,
 * rewritten from the level slots, and the constant march masks, built once on first use.
 */
#include "game/client/graphics/ray_marcher/grid.h"

#include "base/fatal.h"

namespace graphics::ray_marcher {

void write_grid_entries(Grid& grid, const std::array<GridLevel, kGridLevels>& levels) {
  std::array<std::uint32_t, kGridTexels> scratch;
  // Starting from the empty pointer clears texels whose slot lost its allocation or left the
  // window.
  scratch.fill(EMPTY_INTERSECTION_POINTER);
  for (std::uint32_t level = 0; level < kGridLevels; ++level) {
    const GridLevel& in = levels[level];
    BR_ASSERT(in.slots.size() == kGridCellsPerLevel, "Grid level without 16 x 16 x 16 slots.");
    for (std::uint32_t index = 0; index < kGridCellsPerLevel; ++index) {
      const GridSlot& slot = in.slots[index];
      if (slot.has_allocation && in.window.contains(slot.position)) {
        scratch[kGridCellsPerLevel * level + index] = slot.entry_pointer;
      }
    }
  }
  for (std::uint32_t n = 0; n < kGridTexels; ++n) grid[n].entry_pointer = scratch[n];
}

namespace {

MarchMasks compute_march_masks() {
  MarchMasks masks{};
  for (std::uint32_t octant = 0; octant < 8; ++octant) {
    for (std::uint32_t e = 0; e < 64; ++e) {
      // A child index packs x + 4y + 16z, two bits per axis.
      const glm::uvec3 from{e & 3, (e >> 2) & 3, (e >> 4) & 3};
      std::uint64_t bits = 0;
      for (std::uint32_t f = 0; f < 64; ++f) {
        const glm::uvec3 to{f & 3, (f >> 2) & 3, (f >> 4) & 3};
        bool reachable = true;
        for (int axis = 0; axis < 3; ++axis) {
          // Child 63 is (3, 3, 3), so in octant 7 it reaches only itself: x is 0 and y is
          // 0x80000000.
          const bool positive = (octant >> axis) & 1;
          reachable = reachable && (positive ? to[axis] >= from[axis] : to[axis] <= from[axis]);
        }
        if (reachable) bits |= std::uint64_t{1} << f;
      }
      masks[octant][e] = {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32), 0, 0};
    }
  }
  return masks;
}

}  // namespace

const MarchMasks& march_masks() {
  static const MarchMasks masks = compute_march_masks();
  return masks;
}

}  // namespace graphics::ray_marcher
