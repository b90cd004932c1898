/*
 * Runs the map manager inside a server and checks when a batch is announced, which keys it holds
 * and which voxels arrive. Tests push keys, tick the server so that the manager pops them, and
 * read the raised events from the fixture. The map tests have no workers, so a batch with commands
 * stays in flight until the test runs them between two ticks, while a batch without commands ends
 * by itself. The model test has two workers and ticks until the announcement comes.
 */
#include "game/server/generation_manager/map_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "game/generation/bricktree_map/writer.h"
#include "game/generation/model/model_fixtures.h"
#include "game/server/generation_manager/test_support.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "kestrine/test_support.h"

namespace generation_manager {
namespace {

using generation::map::BrickTreeMap;
using testing::key;
using testing::ServerFixture;
using voxel::brick::BrickTree;
using Manager = MapGenerationManager<BrickTreeMap>;

std::vector<RegionKey> keys_of(const RegionsGenerated& event) {
  std::vector<RegionKey> keys;
  for (const auto& region : event.regions) keys.push_back(region.key);
  return keys;
}

// A map holding the terrain chunk at (0, 0, 0) and a uniform region at (512, 0, 0), both level 8.
BrickTreeMap test_map() {
  using namespace voxel::compression_as;
  // Every cell holds the same word, so any voxel read from this region must give 0x01000123.
  CompressedBrickTreeInner uniform;
  for (auto& cell : uniform.contents) cell = Homogenous{0x0100'0123u};
  uniform.mask = ~std::uint64_t{0};
  uniform.extents = {256, 256, 256};
  // Written to bytes and read back, so the tests use a map that has passed through deserialize,
  // where the cells are checked.
  const auto bytes = generation::map::write_map(
      {{key(0, 0, 0), compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 3).inner()},
       {key(512, 0, 0), uniform}});
  return std::move(BrickTreeMap::deserialize(bytes)).value();
}

// Without workers, commands run only when the test runs them: batches stay pending until then.
class MapWorld : public ::testing::Test {
 protected:
  // The holder stores the map generator first and the mode changes after that, so the manager for
  // mode 3 finds its source when it is built.
  MapWorld() {
    f.server.flush(framework::InstallSystem::of<server::ServerSettings>(),
                   framework::InstallSystem::of<GeneratorHolder>(),
                   InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator(test_map()))});
  }
  void run_commands() { kestrine::testing::run_ready(f.kestrine()); }
  const GenerationQueue& queue() { return *f.server.get<GenerationQueue>(); }
  ServerFixture f{0};
};

TEST_F(MapWorld, OneBatchOfBudgetKeysInFlightAtATime) {
  ASSERT_TRUE(f.server.contains<Manager>());
  // The other keys run from x = 2816 to x = 7424, past both entries of the map.
  std::vector<RegionKey> all{key(0, 0, 0)};  // the first key is in the map, the others are not
  for (int i = 1; i < 20; ++i) all.push_back(key(256 * (i + 10), 0, 0));
  for (std::uint32_t i = 0; i < all.size(); ++i) f.push(i, all[i]);

  f.tick();
  EXPECT_TRUE(f.events().empty());
  ASSERT_TRUE(f.server.get<Manager>()->pending());
  // Only the first key recorded a command, yet it holds back the announcement of all 11 regions,
  // because a batch is announced as a whole.
  EXPECT_EQ(queue().in_flight(), 11u);
  EXPECT_EQ(queue().queued(), 9u);

  f.tick();  // the decompression has not run: nothing announced, nothing popped
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(queue().queued(), 9u);

  run_commands();
  f.tick();  // announced at the start of the tick, the next batch popped in the same tick
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(keys_of(f.events()[0]), std::vector<RegionKey>(all.begin(), all.begin() + 11));
  EXPECT_EQ(queue().queued(), 0u);
  EXPECT_EQ(queue().in_flight(), 9u);

  f.tick();  // no command in this batch: complete at once
  ASSERT_EQ(f.events().size(), 2u);
  EXPECT_EQ(keys_of(f.events()[1]), std::vector<RegionKey>(all.begin() + 11, all.end()));
  // The queue is empty by now, so the tick neither repeats the last announcement nor starts a
  // batch.
  f.tick();
  EXPECT_EQ(f.events().size(), 2u);
  EXPECT_FALSE(f.server.get<Manager>()->pending());
}

TEST_F(MapWorld, RegionsComeFromTheAlignedEntry) {
  // Level 8 clears the low 8 bits, so x = 10 becomes 0 and finds the terrain entry. The second
  // key's extra value is dropped for the lookup. The key at 256 is aligned but has no entry, and
  // the level 9 key misses because the level is part of the key.
  const std::vector<RegionKey> queued{key(10, 0, 0), key(0, 0, 0, 8, 1), key(512, 0, 0), key(256, 0, 0),
                                      key(0, 0, 0, 9)};
  for (std::uint32_t i = 0; i < queued.size(); ++i) f.push(i, queued[i]);
  f.tick();
  run_commands();
  f.tick();
  ASSERT_EQ(f.events().size(), 1u);
  const auto& regions = f.events()[0].regions;
  EXPECT_EQ(keys_of(f.events()[0]), queued);  // announced as popped

  const BrickTree terrain = voxel::testkit::terrain_chunk();
  EXPECT_TRUE(voxel::testkit::same_voxels(f.read(regions[0].object), terrain));
  EXPECT_TRUE(voxel::testkit::same_voxels(f.read(regions[1].object), terrain));
  EXPECT_EQ(f.read(regions[2].object).voxel(77, 3, 250), 0x0100'0123u);
  EXPECT_EQ(f.read(regions[3].object), BrickTree());  // not in the map
  EXPECT_EQ(f.read(regions[4].object), BrickTree());
}

TEST_F(MapWorld, BudgetFollowsTheSettings) {
  EXPECT_EQ(f.server.get<Manager>()->budget(), 11u);
  // The inner block ends the mutable borrow of the settings before run(), during which the manager
  // reads them again.
  auto set_budget = [&](std::uint32_t budget, std::uint32_t extra) {
    {
      auto settings = f.server.get_mut<server::ServerSettings>();
      settings->get_mut().generation_budget = budget;
      settings->get_mut().generation_budget_extra = extra;
    }
    f.server.run();
  };
  // With a budget of 0 no key is popped, so the queued key stays where it is and no empty batch is
  // submitted.
  set_budget(0, 0);
  EXPECT_EQ(f.server.get<Manager>()->budget(), 0u);
  f.push(0, key(256, 0, 0));
  f.tick();
  f.tick();
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(queue().queued(), 1u);
  // 0xFFFFFFFF + 2 is 1 in 32 bits.
  set_budget(0xFFFF'FFFFu, 2);  // the sum wraps
  EXPECT_EQ(f.server.get<Manager>()->budget(), 1u);
}

TEST_F(MapWorld, KeysPastTheCoordinateRangeAreAnnouncedEmpty) {
  // 0x7FFFFF00 + 256 is 2^31, one past the largest coordinate. Level 33 is too large at any
  // position.
  f.push(0, key(0x7FFF'FF00, 0, 0));
  f.push(1, key(0, 0, 0, 33));
  // Neither key records a command, so two ticks are enough without run_commands: one submits the
  // batch, the next announces it.
  f.tick();
  f.tick();
  ASSERT_EQ(f.events().size(), 1u);
  for (const auto& region : f.events()[0].regions) EXPECT_EQ(f.read(region.object), BrickTree());
}

// Mode 4: regions copied out of a voxel model file, through the same batches.
TEST(ModelWorld, RegionsAreCopiedFromTheModel) {
  auto loader = generation::map::GvoxMapLoader::create(generation::map::ModelFormat::magicavoxel,
                                                       generation::map::fixtures::cube_vox(24), false, 0);
  ASSERT_TRUE(loader);
  ServerFixture f(2);
  f.server.flush(framework::InstallSystem::of<server::ServerSettings>(),
                 framework::InstallSystem::of<GeneratorHolder>(),
                 InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator(*loader))});
  ASSERT_TRUE(f.server.contains<MapGenerationManager<generation::map::GvoxMapLoader>>());
  // Two regions that meet at the origin, one far from the model, and one of level 4.
  const std::vector<RegionKey> queued{key(0, 0, 0), key(-256, -256, -256), key(4096, 0, 0), key(0, 0, 0, 4)};
  for (std::uint32_t i = 0; i < queued.size(); ++i) f.push(i, queued[i]);
  // The workers finish in their own time, so the test ticks until the event appears. The limit
  // turns a batch that does not end into a failure at the check below.
  for (int round = 0; round < 1'000'000 && f.events().empty(); ++round) f.tick();
  ASSERT_EQ(f.events().size(), 1u);
  const auto& regions = f.events()[0].regions;
  ASSERT_EQ(keys_of(f.events()[0]), queued);
  std::size_t solid = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const BrickTree tree = f.read(regions[i].object);
    EXPECT_EQ(voxel::brick::find_fault(tree), std::nullopt);
    // Looks at the low corner of each region and, mirrored, at its high corner. The origin is the
    // low corner of the first region and the high corner of the second, so a model around it shows
    // up in one of the two.
    for (std::uint32_t z = 0; z < 32; ++z)
      for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) solid += tree.voxel(x, y, z) != 0 || tree.voxel(255 - x, 255 - y, 255 - z) != 0;
  }
  EXPECT_GT(solid, 0u);
  EXPECT_EQ(f.read(regions[2].object), BrickTree());
  EXPECT_EQ(f.read(regions[3].object), BrickTree());  // below level 8 nothing is copied
}

}  // namespace
}  // namespace generation_manager
