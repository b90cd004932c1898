// The grid's CPU tables: the march masks and the grid rewrite from windows and slots.
#include "game/client/graphics/ray_marcher/grid.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace graphics::ray_marcher {
namespace {

std::uint64_t mask_bits(std::uint32_t octant, std::uint32_t child) {
  const glm::uvec4& entry = march_masks()[octant][child];
  EXPECT_EQ(entry.z, 0u);
  EXPECT_EQ(entry.w, 0u);
  return entry.x | (std::uint64_t{entry.y} << 32);
}

TEST(MarchMasks, HoldTheChildrenARayCanStillReach) {
  struct Case {
    std::uint32_t octant, child;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {0, 0, 0x1},  {0, 1, 0x3},         {0, 2, 0x7},        {0, 63, ~std::uint64_t{0}},
      {1, 0, 0xf},  {1, 1, 0xe},         {7, 0, ~std::uint64_t{0}}, {7, 63, std::uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.octant << "][" << c.child << "]");
    EXPECT_EQ(mask_bits(c.octant, c.child), c.bits);
  }
  // x negative, y and z positive, from child (1, 1, 1): fx <= 1, fy >= 1, fz >= 1.
  std::uint64_t expected = 0;
  for (std::uint32_t f = 0; f < 64; ++f) {
    if ((f & 3) <= 1 && ((f >> 2) & 3) >= 1 && ((f >> 4) & 3) >= 1) expected |= std::uint64_t{1} << f;
  }
  EXPECT_EQ(mask_bits(6, 21), expected);
}

struct Levels {
  std::array<std::vector<GridSlot>, kGridLevels> slots;
  std::array<world::IAxisAlignedBoundingBox, kGridLevels> windows;

  Levels() {
    for (auto& level : slots) level.resize(kGridCellsPerLevel);
  }
  std::array<GridLevel, kGridLevels> view() const {
    return {GridLevel{windows[0], slots[0]}, GridLevel{windows[1], slots[1]}, GridLevel{windows[2], slots[2]}};
  }
};

TEST(WriteGrid, WritesSlotsInsideTheirWindowsOnly) {
  Levels levels;
  levels.windows[0] = {{-256, 0, 0}, {512, 256, 256}};
  levels.windows[1] = {{0, 0, 0}, {512, 512, 512}};
  // Level 0, cell (-1, 0, 0): texel x 15.
  levels.slots[0][15] = {{-256, 0, 0}, true, 100};
  // Level 0, cell (1, 0, 0) inside the window; cell 17 (same texel as 1) would be outside.
  levels.slots[0][1] = {{256, 0, 0}, true, 0};
  // Outside the window: stays empty though the slot still holds a region.
  levels.slots[0][2] = {{512, 0, 0}, true, 300};
  // Inside the window but without allocation.
  levels.slots[0][0] = {{0, 0, 0}, false, 400};
  // Level 1: texel z + 16.
  levels.slots[1][0] = {{0, 0, 0}, true, 500};
  // Level 2 with an empty window.
  levels.slots[2][0] = {{0, 0, 0}, true, 600};

  Grid grid;
  grid[7].object_slice = 9;  // not the grid rewrite's to change
  write_grid_entries(grid, levels.view());

  std::vector<std::uint32_t> expected(kGridTexels, EMPTY_INTERSECTION_POINTER);
  expected[grid_index(0, 15, 0, 0)] = 100;
  expected[grid_index(0, 1, 0, 0)] = 0;
  expected[grid_index(1, 0, 0, 0)] = 500;
  EXPECT_EQ(grid_index(1, 0, 0, 0), 16u * 256u);
  for (std::uint32_t n = 0; n < kGridTexels; ++n) {
    ASSERT_EQ(grid[n].entry_pointer, expected[n]) << "texel " << n;
  }
  EXPECT_EQ(grid[7].object_slice, 9u);

  // A second rewrite without the regions leaves every texel empty again.
  write_grid_entries(grid, Levels().view());
  for (const GridTexel& texel : grid) ASSERT_EQ(texel.entry_pointer, EMPTY_INTERSECTION_POINTER);
}

TEST(WriteGridDeathTest, ALevelWithoutEverySlotStops) {
  std::vector<GridSlot> short_level(kGridCellsPerLevel - 1);
  std::vector<GridSlot> full(kGridCellsPerLevel);
  Grid grid;
  EXPECT_DEATH(write_grid_entries(grid, {GridLevel{{}, short_level}, GridLevel{{}, full}, GridLevel{{}, full}}),
               "16 x 16 x 16");
}

}  // namespace
}  // namespace graphics::ray_marcher
