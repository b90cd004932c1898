// Terrain changes and region requests interleaved while the workers still write the changed chunks and rebuild the
// dirty regions: whatever the timing, the coarse regions end equal to a downscale of the final chunks.
#include <gtest/gtest.h>

#include <random>

#include "game/server/region_loader/region_loader.h"
#include "game/server/region_loader/region_loader_fixture.h"
#include "game/voxel/downscale/downscale.h"

namespace region_loader {
namespace {

using namespace testing_support;

class RegionLoaderStress : public RegionLoaderFixture {};

TEST_F(RegionLoaderStress, CoarseRegionsFollowEveryChunkChange) {
  constexpr int kRounds = 12;
  constexpr int kChangesPerRound = 3;
  const RegionKey top = key(0, 0, 0, 10);
  // The 64 chunks below one level-10 region, loaded empty, with their empty coarse regions stored clean.
  std::vector<glm::ivec3> positions;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) positions.emplace_back(x, y, z);
  std::vector<kestrine::Object> objects;
  std::vector<std::size_t> content(positions.size(), 0);  // index into variants
  std::vector<CompressedBrickTree> variants = {uniform_region(0)};
  for (std::uint32_t seed = 1; seed <= 4; ++seed)
    variants.push_back(voxel::compression_as::compress_tree(voxel::testkit::random_tree(seed, 6), {256, 256, 256}, 0));
  for (const glm::ivec3& p : positions) objects.push_back(load_chunk(p, variants[0]));
  store_region(top, uniform_region(0));
  for (unsigned octant = 0; octant < 8; ++octant) store_region(top.child(octant), uniform_region(0));

  const ecs::Entity player = spawn_player({0, 0, 0});
  std::mt19937 random(7);
  for (int round = 0; round < kRounds; ++round) {
    for (int change = 0; change < kChangesPerRound; ++change) {
      const std::size_t chunk = random() % positions.size();
      content[chunk] = 1 + random() % (variants.size() - 1);
      kestrine::CommandBuffer buffer("Test edit command buffer");
      voxel::compression_as::decompress_to_brick_tree(buffer, variants[content[chunk]],
                                                      objects[chunk].view<BrickTree>());
      data.submit(std::move(buffer));  // not waited for: the rebuilds must order themselves after it
      side.flush(chunk::on::ChunkChanged{positions[chunk]});
    }
    // Each round stands for one tick: its dirtiness is recorded and its budgets renewed.
    side.get_mut<RegionLoader>()->record_dirty_regions(timing::Tick{});
    side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
    side.run();
    if (round % 3 == 2) {
      request(player, 10, {{0, 0, 0}});
    } else {
      request(player, 9, {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {1, 1, 1}});
    }
    ASSERT_TRUE(recorder().fatal.empty()) << recorder().fatal[0];
  }
  side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
  const std::vector<RegionKey> answered = request(player, 10, {{0, 0, 0}});
  ASSERT_EQ(answered.size(), 1u);
  ASSERT_TRUE(recorder().fatal.empty()) << recorder().fatal[0];

  std::vector<BrickTree> variant_trees;
  for (const CompressedBrickTree& v : variants) variant_trees.push_back(decompressed(v));
  std::array<BrickTree, 8> level9;
  std::array<const BrickTree*, 8> level9_sources;
  for (unsigned octant = 0; octant < 8; ++octant) {
    std::array<const BrickTree*, 8> chunks{};
    for (unsigned sub = 0; sub < 8; ++sub) {
      const glm::ivec3 p(2 * (octant & 1) + (sub & 1), 2 * ((octant >> 1) & 1) + ((sub >> 1) & 1),
                         2 * (octant >> 2) + (sub >> 2));
      chunks[sub] = &variant_trees[content[static_cast<std::size_t>(p.x + 4 * p.y + 16 * p.z)]];
    }
    voxel::downscale::downscale_root(level9[octant], chunks);
    level9_sources[octant] = &level9[octant];
    EXPECT_EQ(dirtiness(top.child(octant)), 0u) << octant;
  }
  BrickTree expected;
  voxel::downscale::downscale_root(expected, level9_sources);
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(recorder().loaded.back().regions[0].second), expected));
  EXPECT_EQ(dirtiness(top), 0u);
}

}  // namespace
}  // namespace region_loader
