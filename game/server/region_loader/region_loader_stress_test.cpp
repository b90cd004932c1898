// Terrain changes and a client's region requests interleaved while the workers still write the changed chunks and
// rebuild the dirty regions, and answers wait for them across ticks: whatever the timing, the client comes to hold
// every region it asked for, each equal to a downscale of the final chunks, and they are stored clean.
#include <gtest/gtest.h>

#include <array>
#include <map>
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

  // A client as the game's: one request at a time, finest level first, for the regions it lacks; a region the
  // server declares dirty is dropped and asked for again. Changes keep coming while rebuilds are under way and
  // answers wait for them, so rebuilds go stale and answers lose regions on the way.
  const ecs::Entity player = spawn_player({0, 0, 0});
  std::map<std::uint8_t, std::map<std::array<std::int32_t, 3>, CompressedBrickTree>> held;  // by level, by corner
  const std::map<std::uint8_t, std::vector<glm::ivec3>> wanted = {
      {9, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}}, {10, {{0, 0, 0}}}};
  std::size_t seen_loaded = 0, seen_dirty = 0;
  bool awaiting = false;
  auto client = [&] {
    for (; seen_dirty < recorder().dirty.size(); ++seen_dirty)
      for (const RegionKey& k : recorder().dirty[seen_dirty]) held[k.lod].erase({k.x, k.y, k.z});
    for (; seen_loaded < recorder().loaded.size(); ++seen_loaded) {
      for (const auto& [k, tree] : recorder().loaded[seen_loaded].regions) held[k.lod][{k.x, k.y, k.z}] = tree;
      awaiting = false;
    }
    if (awaiting) return;
    for (const auto& [level, cells] : wanted) {
      chunk::RegionSet missing;
      for (const glm::ivec3& cell : cells)
        if (!held[level].contains({cell.x << level, cell.y << level, cell.z << level}))
          missing.masks.set_chunk(cell, true);
      if (missing.masks.empty()) continue;
      awaiting = true;
      side.flush(RegionRequest{player, std::move(missing), level});
      return;
    }
  };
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
    // Each round stands for one tick: its dirtiness is recorded, its budgets renewed, the client served.
    side.get_mut<RegionLoader>()->record_dirty_regions(timing::Tick{});
    side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
    side.run();
    client();
    side.flush(server_network::SendUpdates{});
    client();
    ASSERT_TRUE(recorder().fatal.empty()) << recorder().fatal[0];
  }
  // No more changes: the client comes to hold everything it wants.
  for (int round = 0; round < 200; ++round) {
    side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
    settle();
    client();
    if (!awaiting && held[9].size() == 8 && held[10].size() == 1) break;
  }
  ASSERT_TRUE(recorder().fatal.empty()) << recorder().fatal[0];
  ASSERT_EQ(held[9].size(), 8u);
  ASSERT_EQ(held[10].size(), 1u);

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
    const RegionKey child = top.child(octant);
    EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(held[9][{child.x, child.y, child.z}]), level9[octant]))
        << octant;
    EXPECT_EQ(dirtiness(child), 0u) << octant;
  }
  BrickTree expected;
  voxel::downscale::downscale_root(expected, level9_sources);
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(held[10][{0, 0, 0}]), expected));
  EXPECT_EQ(dirtiness(top), 0u);
}

}  // namespace
}  // namespace region_loader
