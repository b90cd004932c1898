/*
 * Tests the region loader's upkeep against a store and a cache: the dirtiness written above
 * changed chunks, the cache entries dropped or replaced, and the trimming of an idle cache. Chunk
 * changes enter as ChunkChanged events and generated regions as RegionsGenerated; the results are
 * read from the store, from the cache and from the events that the fixture's recorder collects.
 * Events raised by a direct call reach the recorder only once the context runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/server/region_loader/region_loader.h"
#include "game/server/region_loader/region_loader_fixture.h"

namespace region_loader {
namespace {

using namespace testing_support;

class RegionUpkeepTest : public RegionLoaderFixture {
 protected:
  // The chunks change, then the dirtiness upkeep runs; returns the listed keys of its RegionsDirty, if raised.
  std::optional<std::vector<RegionKey>> change(const std::vector<glm::ivec3>& chunks) {
    // Each event only adds to changed_chunks; the store is untouched until record_dirty_regions
    // takes the whole list at once.
    for (const glm::ivec3& c : chunks) side.flush(chunk::on::ChunkChanged{c});
    const std::size_t before = recorder().dirty.size();
    side.get_mut<RegionLoader>()->record_dirty_regions(timing::Tick{});
    // Delivers the RegionsDirty that the direct call raised; without it the recorder's count could
    // not have grown yet.
    side.run();
    if (recorder().dirty.size() == before) return std::nullopt;
    return recorder().dirty.back();
  }
  // Builds what a generator would hand over: a 256-wide GPU object filled by decompressing the
  // tree into it. The work is submitted but not waited for, as on_regions_generated waits for its
  // own mappings.
  generation_manager::GeneratedRegion generated(const RegionKey& k, const CompressedBrickTree& tree) {
    kestrine::Object object = side.get<hal::GpuDataContext>()->allocate<BrickTree>(glm::uvec3(256));
    kestrine::CommandBuffer buffer("Test generation command buffer");
    voxel::compression_as::decompress_to_brick_tree(buffer, tree, object.view<BrickTree>());
    data.submit(std::move(buffer));
    return {object, k};
  }
};

// Every changed chunk sets one bit in its level 9 ancestor and one in its level 10 ancestor, the
// bit being the child's octant. Chunk (-1, 0, 0) has the level 8 key x = -256; -256 >> 8 is odd,
// so octant 1 sets bit value 2, and masking gives the parent x = -512. For (0, 1, 1) the octant is
// 2 + 4 = 6, bit value 64.
TEST_F(RegionUpkeepTest, ChangedChunksMarkTheirLevelNineAndTenAncestors) {
  struct Dirt {
    RegionKey key;
    std::uint8_t bits;
  };
  struct Case {
    const char* what;
    std::vector<glm::ivec3> chunks;
    std::vector<Dirt> before;
    std::vector<Dirt> after;
    // A parent that was already dirty is left out, since only the step from 0 to dirty lists it.
    // The level 8 key is listed regardless.
    std::vector<RegionKey> listed;
  };
  const Case cases[] = {
      {"origin", {{0, 0, 0}}, {}, {{key(0, 0, 0, 9), 1}, {key(0, 0, 0, 10), 1}},
       {key(0, 0, 0, 8), key(0, 0, 0, 9), key(0, 0, 0, 10)}},
      {"next along x", {{1, 0, 0}}, {}, {{key(0, 0, 0, 9), 2}, {key(0, 0, 0, 10), 1}},
       {key(256, 0, 0, 8), key(0, 0, 0, 9), key(0, 0, 0, 10)}},
      {"below zero", {{-1, 0, 0}}, {}, {{key(-512, 0, 0, 9), 2}, {key(-1024, 0, 0, 10), 2}},
       {key(-256, 0, 0, 8), key(-512, 0, 0, 9), key(-1024, 0, 0, 10)}},
      {"one chunk twice", {{0, 0, 0}, {0, 0, 0}}, {}, {{key(0, 0, 0, 9), 1}, {key(0, 0, 0, 10), 1}},
       {key(0, 0, 0, 8), key(0, 0, 0, 9), key(0, 0, 0, 10)}},
      {"two chunks of one region", {{0, 0, 0}, {1, 0, 0}}, {}, {{key(0, 0, 0, 9), 3}, {key(0, 0, 0, 10), 1}},
       {key(0, 0, 0, 8), key(0, 0, 0, 9), key(0, 0, 0, 10), key(256, 0, 0, 8)}},
      {"already dirty parent", {{0, 1, 1}}, {{key(0, 0, 0, 9), 1}},
       {{key(0, 0, 0, 9), 1 | 64}, {key(0, 0, 0, 10), 1}}, {key(0, 256, 256, 8), key(0, 0, 0, 10)}},
  };
  for (const Case& c : cases) {
    // These four keys are all the ancestors that the cases touch. A stored 0 counts the same as a
    // missing entry, so it undoes the case before.
    write([](tarnlock::TarnlockWrite& w) {  // every case starts clean
      for (const RegionKey& k : {key(0, 0, 0, 9), key(0, 0, 0, 10), key(-512, 0, 0, 9), key(-1024, 0, 0, 10)})
        ASSERT_TRUE(w.insert<storage::SavedRegionDirtiness>(k.to_bytes(), 0));
    });
    for (const Dirt& d : c.before) set_dirty(d.key, d.bits);
    const std::optional<std::vector<RegionKey>> listed = change(c.chunks);
    ASSERT_TRUE(listed.has_value()) << c.what;
    // Compared without order, although mark_dirty lists keys as it first meets them.
    EXPECT_THAT(*listed, testing::UnorderedElementsAreArray(c.listed)) << c.what;
    for (const Dirt& d : c.after) EXPECT_EQ(dirtiness(d.key), d.bits) << c.what;
    EXPECT_TRUE(side.get<RegionLoader>()->changed_chunks.empty()) << c.what;
  }
  EXPECT_FALSE(change({}).has_value());  // nothing changed: nothing raised
  EXPECT_TRUE(recorder().fatal.empty());
}

// Chunk (1, 0, 0) is the level 8 region at x = 256. mark_dirty removes that key alone from the
// cache; the ancestor's entry stays.
TEST_F(RegionUpkeepTest, AChangedChunkLeavesTheCache) {
  side.get_mut<RegionLoader>()->region_cache.put(key(256, 0, 0, 8), uniform_region(1));
  side.get_mut<RegionLoader>()->region_cache.put(key(0, 0, 0, 9), uniform_region(1));
  ASSERT_TRUE(change({{1, 0, 0}}).has_value());
  EXPECT_FALSE(side.get<RegionLoader>()->region_cache.contains(key(256, 0, 0, 8)));
  EXPECT_TRUE(side.get<RegionLoader>()->region_cache.contains(key(0, 0, 0, 9)));  // rebuilt when asked for
}

// The error leaves mark_dirty before RegionsDirty is raised, so clients are told nothing about a
// change that was not stored, and record_dirty_regions raises the fatal error in its place.
TEST_F(RegionUpkeepTest, AFailingStoreStopsTheServerAndListsNothing) {
  side.flush(chunk::on::ChunkChanged{{0, 0, 0}});
  disk->fail(velk::TestBackend::Op::Write);
  disk->fail(velk::TestBackend::Op::SyncData);
  side.get_mut<RegionLoader>()->record_dirty_regions(timing::Tick{});
  side.run();
  ASSERT_EQ(recorder().fatal.size(), 1u);
  EXPECT_TRUE(recorder().dirty.empty());
  disk->heal();
  // Nothing of the uncommitted transaction may show once the disk works again.
  EXPECT_EQ(dirtiness(key(0, 0, 0, 9)), 0u);
}

TEST_F(RegionUpkeepTest, GeneratedRegionsReplaceCachedDataAndBecomeTheMostRecent) {
  side.get_mut<RegionLoader>()->region_cache.put(key(0, 0, 0, 9), uniform_region(1));
  side.get_mut<RegionLoader>()->region_cache.put(key(512, 0, 0, 9), uniform_region(2));
  generation_manager::RegionsGenerated event;
  event.regions.push_back(generated(key(0, 0, 0, 9), terrain()));
  event.regions.push_back(generated(key(0, 0, 0, 8), uniform_region(4)));
  side.flush(std::move(event));
  RegionCache& cache = side.get_mut<RegionLoader>()->region_cache;
  EXPECT_EQ(cache.size(), 3u);
  // The key at 512 was put second but not touched since, while the first key was put again by the
  // event; so it is now the oldest of the three.
  EXPECT_EQ(cache.least_recent(), key(512, 0, 0, 9));
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(*cache.get(key(0, 0, 0, 9))), terrain_tree()));
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(*cache.get(key(0, 0, 0, 8))),
                                          decompressed(uniform_region(4))));
}

// on_regions_generated sets last_active to the instant of tick k + 1. Tick k + 41 is 40 ticks of
// 25 ms later, exactly the idle time, and trimming needs more than that; tick k + 42 is the first
// to evict. From then on each tick drops one entry, the least recent first.
TEST_F(RegionUpkeepTest, AnIdleCacheGivesBackOneEntryPerTickFromTheFortySecondTick) {
  generation_manager::RegionsGenerated event;
  for (int i = 0; i < 3; ++i) event.regions.push_back(generated(key(i * 512, 0, 0, 9), uniform_region(1)));
  next_tick();  // tick k
  side.flush(std::move(event));
  auto size = [&] { return side.get<RegionLoader>()->region_cache.size(); };
  for (int tick = 1; tick <= 41; ++tick) next_tick();
  EXPECT_EQ(size(), 3u);  // tick k + 41 is exactly a second after the next tick's instant
  next_tick();
  EXPECT_EQ(size(), 2u);
  EXPECT_FALSE(side.get<RegionLoader>()->region_cache.contains(key(0, 0, 0, 9)));
  next_tick();
  EXPECT_EQ(size(), 1u);
  next_tick();
  // The last entry went with the tick before, so this one trims an empty cache, which must stay at
  // 0.
  next_tick();
  EXPECT_EQ(size(), 0u);
}

}  // namespace
}  // namespace region_loader
