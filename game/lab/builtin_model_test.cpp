/*
 * Checks the built-in map against the scene code: its keys, its ground-level content and its
 * coarser levels. The suite deserializes the map once, and tests share that copy, decompressing
 * single regions as they need them.
 */
#include "game/lab/builtin_model.h"

#include <gtest/gtest.h>

#include <array>
#include <variant>
#include <vector>

#include "game/lab/scene/scene.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/testing/trees.h"

namespace lab {
namespace {

using generation::map::BrickTreeMap;
using voxel::brick::BrickTree;

// A missing key or a failed decompression is recorded as a test failure but does not stop the
// caller. With a missing key the caller gets a default-built tree.
BrickTree decompressed(const BrickTreeMap& map, const chunk::RegionKey& key) {
  auto found = map.find(key);
  EXPECT_TRUE(found) << key.x << " " << key.y << " " << key.z << " " << int(key.lod);
  BrickTree tree;
  if (found) {
    EXPECT_TRUE(voxel::compression_as::decompress_into(tree, *found));
  }
  return tree;
}

// Answers from the root node alone, without descending: a set mask bit or a nonzero entry counts
// as content.
bool holds_voxels(const BrickTree& tree) {
  const auto& root = tree.node(0);
  if (root.mask != 0) return true;
  for (std::uint32_t entry : root.entries)
    if (entry != 0) return true;
  return false;
}

// Loading parses the whole map, so it happens once per suite. Tests must leave the shared map
// unchanged.
class BuiltinModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { map_ = new BrickTreeMap(load_builtin_model()); }
  static void TearDownTestSuite() {
    delete map_;
    map_ = nullptr;
  }
  static BrickTreeMap* map_;
};
BrickTreeMap* BuiltinModel::map_ = nullptr;

TEST_F(BuiltinModel, HoldsTheWholeGridAtThreeLevels) {
  // 204 is 8 x 4 x 5 = 160 regions at level 8, 4 x 3 x 3 = 36 at level 9 and 2 x 2 x 2 = 8 at
  // level 10.
  EXPECT_EQ(map_->size(), 204u);
  std::size_t keys = 0;
  for (std::uint8_t lod : {8, 9, 10}) {
    for (const chunk::RegionKey& key : grid_keys(lod)) {
      auto found = map_->find(key);
      ASSERT_TRUE(found) << key.x << " " << key.y << " " << key.z << " " << int(lod);
      EXPECT_EQ(found->inner().mask, ~std::uint64_t{0});
      EXPECT_EQ(found->inner().extents, glm::uvec3(256, 256, 256));
      ++keys;
    }
  }
  EXPECT_EQ(keys, 204u);
  EXPECT_EQ(grid_keys(8).size(), 160u);
  EXPECT_EQ(grid_keys(8).front(), (chunk::RegionKey{-1024, -256, -768, 8, {}}));
  // The last corner is the first plus count - 1 edges of 256: -1024 + 7 x 256 = 768, -256 + 3 x
  // 256 = 512, -768 + 4 x 256 = 256.
  EXPECT_EQ(grid_keys(8).back(), (chunk::RegionKey{768, 512, 256, 8, {}}));
  EXPECT_EQ(grid_keys(9).front(), (chunk::RegionKey{-1024, -512, -1024, 9, {}}));
  EXPECT_EQ(grid_keys(10).back(), (chunk::RegionKey{0, 0, 0, 10, {}}));
  EXPECT_FALSE(map_->find({0, 0, 0, 11, {}}));
}

TEST_F(BuiltinModel, EveryRegionWherePlayersStartHoldsVoxels) {
  for (const chunk::RegionKey& key : grid_keys(8)) {
    // The ground's top is at y = 16, inside the layer that starts at y = 0.
    if (key.y != 0) continue;
    SCOPED_TRACE(testing::Message() << key.x << " " << key.z);
    EXPECT_TRUE(holds_voxels(decompressed(*map_, key)));
  }
}

// Each coarse entry is exactly the downscale of the decompressed finer entries it covers.
TEST_F(BuiltinModel, CoarseLevelsAreDownscalesOfFinerOnes) {
  for (std::uint8_t lod : {9, 10}) {
    for (const chunk::RegionKey& key : grid_keys(lod)) {
      SCOPED_TRACE(testing::Message() << key.x << " " << key.y << " " << key.z << " " << int(lod));
      std::array<BrickTree, 8> finer;
      std::array<const BrickTree*, 8> sources{};
      for (unsigned s = 0; s < 8; ++s) {
        // A child outside the finer grid has no entry, so its source stays null.
        if (map_->find(key.child(s))) {
          finer[s] = decompressed(*map_, key.child(s));
          sources[s] = &finer[s];
        }
      }
      const BrickTree expected = downscale_region(sources);
      const BrickTree stored = decompressed(*map_, key);
      EXPECT_TRUE(voxel::testkit::same_voxels(stored, expected));
    }
  }
}

TEST_F(BuiltinModel, ExtraBytesAfterTheMapAreIgnored) {
  std::vector<std::uint8_t> bytes(builtin_model_bytes().begin(), builtin_model_bytes().end());
  bytes.insert(bytes.end(), 100, 0xFF);
  auto read = BrickTreeMap::deserialize(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 204u);
}

}  // namespace
}  // namespace lab
