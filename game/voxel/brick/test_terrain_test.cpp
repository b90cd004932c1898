// The shared test terrain, as the tests that draw it rely on it: solid all through (every solid voxel carries a
// normal, so the renderer sees it), and copies of the chunk side by side meet without a step.
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/packed_voxel.h"
#include "game/voxel/testing/trees.h"

namespace voxel::testkit {
namespace {

// The highest voxel of the column that is not air, -1 for none.
int top(const brick::BrickTree& tree, std::uint32_t x, std::uint32_t z) {
  for (int y = 255; y >= 0; --y)
    if (tree.voxel(x, static_cast<std::uint32_t>(y), z) != 0) return y;
  return -1;
}

TEST(TestTerrain, IsSolidBelowItsSurfaceAndJoinsItsNeighbours) {
  const brick::BrickTree tree = terrain_chunk();
  for (std::uint32_t z = 0; z < 256; z += 5)
    for (std::uint32_t x = 0; x < 256; x += 3)
      for (std::uint32_t y = 0; y < 256; ++y) {
        const std::uint32_t word = tree.voxel(x, y, z);
        const int xi = static_cast<int>(x), yi = static_cast<int>(y), zi = static_cast<int>(z);
        ASSERT_EQ(word != 0, Terrain::solid(xi, yi, zi)) << x << ", " << y << ", " << z;
        ASSERT_TRUE(word == 0 || (word & brick::PackedVoxel::kNormalFlag) != 0) << x << ", " << y << ", " << z;
      }
  // The last column of a chunk and the first of the next one, on both axes.
  for (std::uint32_t i = 0; i < 256; ++i) {
    EXPECT_LE(std::abs(top(tree, 255, i) - top(tree, 0, i)), 2) << "z " << i;
    EXPECT_LE(std::abs(top(tree, i, 255) - top(tree, i, 0)), 2) << "x " << i;
  }
}

}  // namespace
}  // namespace voxel::testkit
