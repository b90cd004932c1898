/*
 * Seeds regions, dirty bits and chunks into the store, the cache and the loaded world, then checks
 * which source fetch_region answers from and what a rebuild produces. Tests reach it in two ways:
 * fetch() calls it directly on one shared lookup, while answer() sends a player's request through
 * the whole loader, which also stores the rebuilt regions. Expected voxels are computed separately
 * with downscaled() and compared voxel by voxel. Seeding has to come before the fetch, since a
 * lookup reads through a transaction opened at its start.
 */
#include "game/server/region_loader/region_assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/server/region_loader/region_loader_fixture.h"
#include "game/voxel/downscale/downscale.h"

namespace region_loader {
namespace {

using namespace testing_support;

// `base` with the given children downscaled into their octants, computed directly on trees.
BrickTree downscaled(BrickTree base, const std::array<const BrickTree*, 8>& children) {
  // A braced list shorter than eight leaves the remaining pointers null, and a null child leaves
  // its octant as it is in the base: {nullptr, &tree} changes octant 1 alone.
  voxel::downscale::downscale_root(base, children);
  return base;
}

class RegionAssemblyTest : public RegionLoaderFixture {
 protected:
  // Results follow the order of the keys, but a failed fetch adds none, so indices match the keys
  // only when every fetch succeeded. The rebuilt keys are in the order the lookup listed them.
  struct Fetched {
    std::vector<RegionData> results;
    std::vector<RegionKey> rebuilt;
  };
  // Fetches the keys in one lookup, as one request would.
  Fetched fetch(const std::vector<RegionKey>& keys) {
    Fetched fetched;
    // These handles and the read transaction are declared before the lookup built from them, so
    // they are destroyed after it.
    auto loader = side.get_mut<RegionLoader>();
    auto chunks = side.get<chunk::ChunkMap>();
    auto streamer = side.get<ChunkStreamer>();
    auto gpu = side.get<hal::GpuDataContext>();
    const tarnlock::TarnlockRead read = tarnlock::Tarnlock::begin_read(database());
    RegionLookup lookup{loader->region_cache, *chunks, *streamer, *gpu, read, loader->rebuilds_in_flight, {}};
    for (const RegionKey& k : keys) {
      auto result = fetch_region(lookup, k);
      // EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void.
      EXPECT_TRUE(result.has_value());
      if (result) fetched.results.push_back(std::move(*result));
    }
    // Only the keys are taken. This helper does not store the rebuilt regions or put them in
    // flight; tests of storing go through answer().
    for (const auto& [k, object] : lookup.rebuilt_regions) fetched.rebuilt.push_back(k);
    return fetched;
  }
  RegionData fetch_one(const RegionKey& k) {
    Fetched fetched = fetch({k});
    // A failed fetch has already been reported by fetch(); Missing merely gives the caller
    // something to inspect.
    return fetched.results.empty() ? RegionData(Missing{}) : fetched.results[0];
  }
  // The voxels of a fetched region, whatever its form.
  BrickTree voxels_of(const RegionData& region) {
    // Only a live tree or compressed data has voxels to read; any other form, Busy as well as
    // Missing, fails the test and yields an empty tree.
    if (const Tree* tree = std::get_if<Tree>(&region)) return read_tree(tree->object);
    if (const Compressed* compressed = std::get_if<Compressed>(&region)) return decompressed(compressed->data);
    ADD_FAILURE() << "missing region";
    return BrickTree();
  }
  // Answers one level-9 or level-10 request for the cell of `k` and returns the answered data.
  std::optional<CompressedBrickTree> answer(const RegionKey& k) {
    const ecs::Entity player = spawn_player({k.x, k.y, k.z});
    // Requests name cells in units of the level, so the key's coordinates are shifted down: at
    // level 10, x = -1024 becomes cell -1. The shift keeps the sign.
    const std::vector<RegionKey> keys = request(player, k.lod, {{k.x >> k.lod, k.y >> k.lod, k.z >> k.lod}});
    if (keys.size() != 1) return std::nullopt;
    return recorder().loaded.back().regions[0].second;
  }
};

TEST_F(RegionAssemblyTest, ADirtyOctantIsRebuiltAloneAndTheRegionIsStoredClean) {
  const RegionKey region = key(0, 0, 0, 9);
  store_region(region, uniform_region(7));
  // Bit n marks octant n, with x as bit 0, y as bit 1 and z as bit 2. A level-9 region spans two
  // chunks per axis, so bit 0 stands for chunk (0, 0, 0) here.
  set_dirty(region, 1);
  store_chunk({0, 0, 0}, terrain());
  store_chunk({1, 0, 0}, terrain());  // changed too, but its bit is clear: not fetched
  const std::optional<CompressedBrickTree> answered = answer(region);
  ASSERT_TRUE(answered.has_value());
  const BrickTree expected = downscaled(decompressed(uniform_region(7)), {&terrain_tree()});
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(*answered), expected));
  EXPECT_EQ(dirtiness(region), 0u);
  // The answer and the store are filled from the same snapshot, so they must be equal as
  // compressed data and not only in voxels.
  EXPECT_EQ(stored_region(region), answered);
  EXPECT_TRUE(side.get<RegionLoader>()->region_cache.contains(region));
  EXPECT_TRUE(recorder().fatal.empty());
}

TEST_F(RegionAssemblyTest, ARebuiltRegionEqualsADownscaleOfAllItsChildrenFromScratch) {
  const RegionKey region = key(-1024, 1024, 0, 10);
  store_region(region, uniform_region(7));
  set_dirty(region, 0xff);
  // Eight level-9 children from every source: the store, the cache, and rebuilt from dirty chunks of their own.
  std::array<BrickTree, 8> children;
  for (unsigned octant = 0; octant < 8; ++octant) {
    const RegionKey child = region.child(octant);
    const BrickTree tree = voxel::testkit::random_tree(octant + 1);
    const CompressedBrickTree compressed = voxel::compression_as::compress_tree(tree, {256, 256, 256}, 0);
    // The expected child is taken after the round trip through compression, so anything
    // compression does to the tree is on both sides of the comparison.
    children[octant] = decompressed(compressed);
    if (octant % 3 == 0) {
      store_region(child, compressed);
    } else if (octant % 3 == 1) {
      side.get_mut<RegionLoader>()->region_cache.put(child, compressed);
    } else {
      store_region(child, compressed);
      set_dirty(child, 0b10);  // its octant-1 chunk is loaded
      // For octant 2 the child starts at (-1024, 1536, 0), which is chunk (-4, 6, 0); its octant 1
      // lies one chunk further along x, at (-3, 6, 0).
      const glm::ivec3 chunk((child.x >> 8) + 1, child.y >> 8, child.z >> 8);
      load_chunk(chunk, terrain());
      children[octant] = downscaled(children[octant], {nullptr, &terrain_tree()});
    }
  }
  std::array<const BrickTree*, 8> sources;
  for (unsigned octant = 0; octant < 8; ++octant) sources[octant] = &children[octant];
  const std::optional<CompressedBrickTree> answered = answer(region);
  ASSERT_TRUE(answered.has_value());
  // All eight bits are set, so nothing of the stored uniform region may survive: the expected tree
  // starts from an empty base.
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(*answered), downscaled(BrickTree(), sources)));
  // Octants 2 and 5 are the children with dirty chunks. Rebuilding the parent rebuilds them too,
  // and storing them clears their own bits.
  for (unsigned octant = 2; octant < 8; octant += 3) EXPECT_EQ(dirtiness(region.child(octant)), 0u) << octant;
  EXPECT_EQ(dirtiness(region), 0u);
}

TEST_F(RegionAssemblyTest, ADirtyChildIsRebuiltAndListedBeforeItsParent) {
  const RegionKey parent = key(0, 0, 0, 10);
  const RegionKey child = key(512, 512, 0, 9);  // octant 3
  store_region(parent, uniform_region(7));
  set_dirty(parent, 1u << 3);
  store_region(child, uniform_region(9));
  set_dirty(child, 1);
  // The child starts at voxel (512, 512, 0), so its dirty octant 0 is chunk (2, 2, 0).
  store_chunk({2, 2, 0}, terrain());
  const Fetched fetched = fetch({parent});
  // The parent is downscaled from the child's new voxels, so the child has to be finished first.
  EXPECT_THAT(fetched.rebuilt, testing::ElementsAre(child, parent));
  const BrickTree child_voxels = downscaled(decompressed(uniform_region(9)), {&terrain_tree()});
  const BrickTree expected =
      downscaled(decompressed(uniform_region(7)), {nullptr, nullptr, nullptr, &child_voxels});
  EXPECT_TRUE(voxel::testkit::same_voxels(voxels_of(fetched.results[0]), expected));
}

TEST_F(RegionAssemblyTest, WhereEachRegionComesFrom) {
  const CompressedBrickTree cached = uniform_region(1);
  const CompressedBrickTree saved = uniform_region(2);
  // A dirty region whose dirty child is missing everywhere keeps its octant.
  store_region(key(0, 0, 0, 9), terrain());
  // Chunk (0, 0, 0) is not seeded anywhere in this test. The region still counts as rebuilt and
  // comes back as a tree with its old voxels.
  set_dirty(key(0, 0, 0, 9), 1);
  // The cache wins over the store; a clean cached region is answered compressed, a dirty one rebuilt.
  side.get_mut<RegionLoader>()->region_cache.put(key(512, 0, 0, 9), cached);
  store_region(key(512, 0, 0, 9), saved);
  side.get_mut<RegionLoader>()->region_cache.put(key(1024, 0, 0, 9), cached);
  store_region(key(1024, 0, 0, 9), saved);
  // Bit 2 is the octant one chunk up in y, chunk (4, 1, 0), which is absent as well, so the
  // rebuild shows the cached voxels and proves the base came from the cache.
  set_dirty(key(1024, 0, 0, 9), 0b100);
  // Dirty but stored nowhere: missing.
  set_dirty(key(2048, 0, 0, 9), 1);
  // Chunks: a loaded one beats the cache and the store; the cache beats the store.
  const kestrine::Object loaded = load_chunk({0, 9, 0}, terrain());
  side.get_mut<RegionLoader>()->region_cache.put(key(0, 9 * 256, 0, 8), cached);
  store_chunk({0, 9, 0}, saved);
  side.get_mut<RegionLoader>()->region_cache.put(key(256, 9 * 256, 0, 8), cached);
  store_chunk({1, 9, 0}, saved);
  store_chunk({2, 9, 0}, saved);

  const Fetched fetched = fetch({key(0, 0, 0, 9), key(512, 0, 0, 9), key(1024, 0, 0, 9), key(2048, 0, 0, 9),
                                 key(0, 9 * 256, 0, 8), key(256, 9 * 256, 0, 8), key(512, 9 * 256, 0, 8),
                                 key(768, 9 * 256, 0, 8)});
  // Checked before indexing, because fetch() skips failed keys and the positions below would
  // shift.
  ASSERT_EQ(fetched.results.size(), 8u);
  const auto& r = fetched.results;
  ASSERT_TRUE(std::holds_alternative<Tree>(r[0]));
  EXPECT_TRUE(voxel::testkit::same_voxels(voxels_of(r[0]), terrain_tree()));
  ASSERT_TRUE(std::holds_alternative<Compressed>(r[1]));
  // Sharing the handle is stricter than equal content: it shows that the cache's own entry was
  // returned.
  EXPECT_TRUE(std::get<Compressed>(r[1]).data.shares_with(cached));
  ASSERT_TRUE(std::holds_alternative<Tree>(r[2]));
  EXPECT_TRUE(voxel::testkit::same_voxels(voxels_of(r[2]), decompressed(cached)));
  EXPECT_TRUE(std::holds_alternative<Missing>(r[3]));
  ASSERT_TRUE(std::holds_alternative<Tree>(r[4]));
  EXPECT_EQ(std::get<Tree>(r[4]).object, loaded);
  ASSERT_TRUE(std::holds_alternative<Compressed>(r[5]));
  EXPECT_TRUE(std::get<Compressed>(r[5]).data.shares_with(cached));
  ASSERT_TRUE(std::holds_alternative<Compressed>(r[6]));
  EXPECT_EQ(std::get<Compressed>(r[6]).data, saved);
  EXPECT_TRUE(std::holds_alternative<Missing>(r[7]));
  // The dirty region with no stored base is not listed, nor is the chunk answered from its loaded
  // tree.
  EXPECT_THAT(fetched.rebuilt, testing::ElementsAre(key(0, 0, 0, 9), key(1024, 0, 0, 9)));
}

TEST_F(RegionAssemblyTest, AModifiedChunkNotYetStoredBeatsTheCacheAndTheStore) {
  side.get_mut<server::ServerSettings>()->get_mut().chunks_per_tick = 0;  // unloaded chunks wait unstored
  side.run();
  const kestrine::Object modified = load_chunk({5, 0, 0}, terrain());
  // The flag marks the chunk as having changes to save, so unloading has to keep it in the
  // backlog.
  side.get_mut<chunk::ChunkMap>()->find({5, 0, 0})->modified = true;
  next_tick();  // nobody provokes it: unloaded into the streamer's backlog
  ASSERT_EQ(side.get<ChunkStreamer>()->unsaved_chunks().size(), 1u);
  side.get_mut<RegionLoader>()->region_cache.put(key(5 * 256, 0, 0, 8), uniform_region(1));
  store_chunk({5, 0, 0}, uniform_region(2));
  const RegionData region = fetch_one(key(5 * 256, 0, 0, 8));
  ASSERT_TRUE(std::holds_alternative<Tree>(region));
  // The same object that was loaded, so the answer came from the backlog; the cache and the store
  // hold different uniform regions to expose a wrong choice.
  EXPECT_EQ(std::get<Tree>(region).object, modified);
}

TEST_F(RegionAssemblyTest, AModifiedChunkKeptAsItsReadingIsAnsweredFromIt) {
  // One chunk stored a tick: of two unloaded, the second waits as its reading alone.
  side.get_mut<ChunkStreamer>()->set_store_byte_budget(1);
  load_chunk({5, 0, 0}, terrain());
  load_chunk({6, 0, 0}, terrain());
  for (const glm::ivec3 position : {glm::ivec3(5, 0, 0), glm::ivec3(6, 0, 0)})
    side.get_mut<chunk::ChunkMap>()->find(position)->modified = true;
  next_tick();  // nobody provokes them: unloaded and read
  // The readings finish on workers, so the next tick must not run until they are ready.
  ASSERT_TRUE(wait_until(worker_wait_deadline(), [&] { return side.get<ChunkStreamer>()->readings_ready(); },
                         [&] { return readings_seen(*side.get<ChunkStreamer>()); }));
  next_tick();  // the first stored, the second let its tree go
  const auto& unsaved = side.get<ChunkStreamer>()->unsaved_chunks();
  ASSERT_EQ(unsaved.size(), 1u);
  ASSERT_FALSE(unsaved[0].chunk);
  // Which of the two chunks is left waiting is not assumed; its position is read back and used for
  // the key.
  const glm::ivec3 waiting = unsaved[0].position;
  side.get_mut<RegionLoader>()->region_cache.put(key(waiting.x * 256, 0, 0, 8), uniform_region(1));
  store_chunk(waiting, uniform_region(2));
  const RegionData region = fetch_one(key(waiting.x * 256, 0, 0, 8));
  ASSERT_TRUE(std::holds_alternative<Compressed>(region));
  EXPECT_EQ(std::get<Compressed>(region).data, terrain());
}

TEST_F(RegionAssemblyTest, ARegionAskedTwiceInOneRequestIsRebuiltOnce) {
  const RegionKey region = key(0, 0, 0, 9);
  store_region(region, uniform_region(7));
  set_dirty(region, 1);
  store_chunk({0, 0, 0}, terrain());
  const Fetched fetched = fetch({region, region});
  ASSERT_EQ(fetched.results.size(), 2u);
  // Both results hold one object, so the second fetch reused the first one's rebuild instead of
  // making an equal copy.
  EXPECT_EQ(std::get<Tree>(fetched.results[0]).object, std::get<Tree>(fetched.results[1]).object);
  EXPECT_THAT(fetched.rebuilt, testing::ElementsAre(region));
}

TEST_F(RegionAssemblyTest, AFailedStoreOfRebuiltRegionsCommitsNothingButTheAnswerStands) {
  const RegionKey region = key(0, 0, 0, 9);
  store_region(region, uniform_region(7));
  set_dirty(region, 1);
  store_chunk({0, 0, 0}, terrain());
  // Failing both writing and syncing keeps the transaction from being committed.
  disk->fail(velk::TestBackend::Op::Write);
  disk->fail(velk::TestBackend::Op::SyncData);
  EXPECT_TRUE(answer(region).has_value());
  ASSERT_EQ(recorder().fatal.size(), 1u);
  // The rebuilt region reaches the cache without depending on the commit, so later lookups can
  // still find it.
  EXPECT_TRUE(side.get<RegionLoader>()->region_cache.contains(region));
  disk->heal();
  // The bit and the old voxels survive together. Clearing the bit without storing the new voxels
  // would leave the region outdated with nothing to trigger another rebuild.
  EXPECT_EQ(dirtiness(region), 1u);
  EXPECT_EQ(stored_region(region), uniform_region(7));
}

}  // namespace
}  // namespace region_loader
