// The empty, flat and sphere managers: what one tick pops, records and announces, and the voxels it writes.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <type_traits>
#include <vector>

#include "game/server/generation_manager/empty_manager.h"
#include "game/server/generation_manager/flat_manager.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/generation_manager/sphere_manager.h"
#include "game/server/generation_manager/test_support.h"
#include "game/voxel/downscale/downscale.h"

namespace generation_manager {
namespace {

using testing::key;
using testing::ServerFixture;
using voxel::brick::BrickTree;

// Bit 31 of a voxel word. The tests here take it as the mark of a surface voxel and compare the
// other bits separately where they matter.
constexpr std::uint32_t kNormalFlag = 0x8000'0000u;

// Keeps the order of the event's regions, so comparing the result with the pushed keys checks
// order and count as well as the keys themselves.
std::vector<RegionKey> keys_of(const RegionsGenerated& event) {
  std::vector<RegionKey> keys;
  for (const auto& region : event.regions) keys.push_back(region.key);
  return keys;
}

TEST(EmptyGenerationManager, AnnouncesEveryQueuedKeyWithAnEmptyTree) {
  ServerFixture f;
  f.server.flush(framework::InstallSystem::of<EmptyGenerationManager>());
  f.tick();
  EXPECT_TRUE(f.events().empty());  // nothing queued, nothing raised

  // The keys vary in position, sign, level (8 unless given) and last argument, because a manager
  // must announce each one exactly as it was queued.
  const std::vector<RegionKey> queued{key(0, 0, 0), key(256, 0, 0), key(0, 0, 256, 8, 7), key(0, 512, 0, 9),
                                      key(-256, 0, 0)};
  for (std::uint32_t i = 0; i < queued.size(); ++i) f.push(i, queued[i]);
  f.tick();
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(keys_of(f.events()[0]), queued);
  // The keys were popped and announced in the same tick, so none may still count as in flight.
  EXPECT_EQ(f.server.get<GenerationQueue>()->in_flight(), 0u);
  for (const auto& region : f.events()[0].regions) {
    EXPECT_EQ(region.object.descriptor<glm::uvec3>(), voxel::brick::REGION_EXTENTS);
    EXPECT_EQ(f.read(region.object), BrickTree());  // as allocated: no command touched it
  }
}

TEST(FlatGenerationManager, ClassifiesRegionsByTheirTop) {
  ServerFixture f;
  f.server.flush(framework::InstallSystem::of<FlatGenerationManager>());
  f.tick();
  EXPECT_TRUE(f.events().empty());

  // The last key's top would wrap below 0: it lies past the coordinate range and stays empty.
  const std::vector<RegionKey> queued{key(0, 0, 0),         key(0, -256, 0),     key(0, -512, 0, 8, 3),
                                      key(0, -512, 0, 9),    key(0, -1024, 0, 9), key(512, 512, 0, 9),
                                      key(0, 0x7FFF'FF00, 0)};
  for (std::uint32_t i = 0; i < queued.size(); ++i) f.push(i, queued[i]);
  f.tick();
  ASSERT_EQ(f.events().size(), 1u);
  const auto& regions = f.events()[0].regions;
  EXPECT_EQ(keys_of(f.events()[0]), queued);

  enum Kind { empty, surface, deep };
  // A region of level n spans 2^n units, so its top is y + 2^n. Tops above 0 are empty, a top of
  // exactly 0 is the surface and tops below 0 are deep. For example, y = -512 gives -256 at level
  // 8 (deep) but 0 at level 9 (surface).
  const std::array<Kind, 7> expected{empty, surface, deep, surface, deep, empty, empty};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(i);
    const BrickTree tree = f.read(regions[i].object);
    switch (expected[i]) {
      case empty:
        EXPECT_EQ(tree, BrickTree());
        break;
      case surface:
        // Only the topmost layer, y = 255, is expected to carry the flag. The samples below it,
        // down to y = 0, are plain soil.
        EXPECT_NE(tree.voxel(17, 255, 200) & kNormalFlag, 0u);
        EXPECT_EQ(tree.voxel(17, 254, 200), kFlatSoil);
        EXPECT_EQ(tree.voxel(0, 0, 0), kFlatSoil);
        EXPECT_EQ(tree.voxel(255, 128, 255), kFlatSoil);
        break;
      case deep:
        // One node means the root alone describes the region, so a deep region is stored without
        // any subdivision.
        EXPECT_EQ(tree.node_count(), 1u);
        EXPECT_EQ(tree.voxel(0, 255, 0), kFlatStone);
        EXPECT_EQ(tree.voxel(200, 3, 90), kFlatStone);
        break;
    }
  }
}

// Every manager starts at most the generation budget of regions a tick; the rest wait for the next ticks.
template <class Manager>
void takes_at_most_the_budget_a_tick() {
  ServerFixture f;
  if constexpr (std::is_same_v<Manager, SphereGenerationManager>) {
    // The mode switch installs the sphere manager once the holder has its generator.
    f.server.flush(framework::InstallSystem::of<GeneratorHolder>(),
                   InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator::Sphere{127.0f})});
  } else {
    f.server.flush(framework::InstallSystem::of<Manager>());
  }
  const std::uint32_t budget = f.server.get<Manager>()->budget();
  EXPECT_EQ(budget, 11u);
  // Three keys more than one tick can take. With a budget of 11, keys 0 to 10 go in the first tick
  // and keys 11 to 13 in the second, whose first key therefore lies at x = 11 * 256 = 2816.
  for (std::uint32_t i = 0; i < budget + 3; ++i) f.push(i, key(static_cast<int>(i) * 256, 0, 0));
  f.tick();
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(f.events()[0].regions.size(), budget);
  EXPECT_EQ(f.server.get<GenerationQueue>()->queued(), 3u);
  f.tick();
  ASSERT_EQ(f.events().size(), 2u);
  EXPECT_EQ(f.events()[1].regions.size(), 3u);
  EXPECT_EQ(f.events()[1].regions[0].key, key(static_cast<int>(budget) * 256, 0, 0));
}

TEST(GenerationManagers, EachTakesAtMostTheBudgetATick) {
  takes_at_most_the_budget_a_tick<EmptyGenerationManager>();
  takes_at_most_the_budget_a_tick<FlatGenerationManager>();
  takes_at_most_the_budget_a_tick<SphereGenerationManager>();
}

// A server whose generator is set through the holder, so the sphere manager is already installed
// when a test body starts. Tests may call generate several times on the same world.
class SphereWorld : public ::testing::Test {
 protected:
  explicit SphereWorld(float half_extent = 127.0f) {
    f.server.flush(framework::InstallSystem::of<GeneratorHolder>(),
                   InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator::Sphere{half_extent})});
  }
  // Generates the keys in one tick and returns their trees in pop order.
  std::vector<BrickTree> generate(const std::vector<RegionKey>& keys) {
    // The event log grows over the whole test, so the count is taken first to show that this call
    // adds exactly one event.
    const std::size_t before = f.events().size();
    // Pass between 1 and 11 keys. With more than the budget the rest would stay queued and the key
    // comparison would fail; with none no event would be raised.
    for (std::uint32_t i = 0; i < keys.size(); ++i) f.push(i, keys[i]);
    f.tick();
    EXPECT_EQ(f.events().size(), before + 1);
    EXPECT_EQ(keys_of(f.events().back()), keys);
    std::vector<BrickTree> trees;
    for (const auto& region : f.events().back().regions) trees.push_back(f.read(region.object));
    return trees;
  }
  // Four workers run the recorded commands, so no test here has to run them by hand.
  ServerFixture f{4};
};

TEST_F(SphereWorld, RegionsAroundTheOriginHoldTheCube) {
  f.tick();
  EXPECT_TRUE(f.events().empty());
  // The first two regions meet at the origin and each holds one corner of the cube. The third
  // starts at x = 256, well past the half extent of 127.
  const auto trees = generate({key(0, 0, 0), key(-256, -256, -256), key(256, 0, 0)});

  // Local and world coordinates are equal in this region. A voxel at i covers i to i + 1, so with
  // a half extent of 127 the last filled voxel is 126, which is the surface; 125 is inside and 127
  // is outside.
  const BrickTree& positive = trees[0];
  EXPECT_EQ(positive.voxel(0, 0, 0), kSphereInside);
  EXPECT_EQ(positive.voxel(125, 125, 125), kSphereInside);
  for (const auto& [x, y, z] : std::vector<std::array<std::uint32_t, 3>>{{126, 10, 10}, {10, 126, 0}, {126, 126, 126}}) {
    const std::uint32_t word = positive.voxel(x, y, z);
    EXPECT_NE(word & kNormalFlag, 0u) << x << " " << y << " " << z;
    // The mask keeps bits 0 to 11 and 24 to 30. The flag was checked just above, and bits 12 to 23
    // are left unchecked.
    EXPECT_EQ(word & 0x7F00'0FFFu, 0x0100'0FFFu);  // white, substance 1
  }
  EXPECT_EQ(positive.voxel(127, 0, 0), 0u);
  EXPECT_EQ(positive.voxel(0, 127, 0), 0u);
  EXPECT_EQ(positive.voxel(255, 255, 255), 0u);

  // World coordinates are local ones minus 256 here: 128 is -128 and outside, 129 is -127 and the
  // surface, 130 is -126 and inside.
  const BrickTree& negative = trees[1];
  EXPECT_EQ(negative.voxel(128, 200, 200), 0u);
  EXPECT_NE(negative.voxel(129, 200, 200) & kNormalFlag, 0u);
  EXPECT_EQ(negative.voxel(130, 200, 200), kSphereInside);
  EXPECT_EQ(negative.voxel(255, 255, 255), kSphereInside);

  EXPECT_EQ(trees[2], BrickTree());  // announced, but nothing of the cube reaches it
}

// A coarse region shows the same cube: at the surface it matches, voxel for voxel, the downscale of the eight finer
// regions it covers.
TEST_F(SphereWorld, CoarseRegionsMatchTheDownscaleOfFinerOnes) {
  for (const RegionKey& coarse : {key(0, 0, 0, 9), key(-512, -512, -512, 9), key(-512, 0, -512, 9)}) {
    SCOPED_TRACE(coarse.x);
    std::vector<RegionKey> fine;
    // Bits 0, 1 and 2 of i choose the upper half in x, y and z, so i = 5 is the region at (+256,
    // 0, +256). The trees are handed to downscale_root in this same order.
    for (unsigned i = 0; i < 8; ++i)
      fine.push_back(key(coarse.x + 256 * int(i & 1), coarse.y + 256 * int((i >> 1) & 1),
                         coarse.z + 256 * int(i >> 2)));
    const std::vector<BrickTree> fine_trees = generate(fine);
    const BrickTree generated = generate({coarse})[0];
    BrickTree expected;
    std::array<const BrickTree*, 8> sources{};
    for (unsigned i = 0; i < 8; ++i) sources[i] = &fine_trees[i];
    voxel::downscale::downscale_root(expected, sources);

    // Counts the compared voxels, so that two trees without any surface cannot pass the test.
    std::size_t surface = 0;
    for (std::uint32_t z = 0; z < 256; ++z)
      for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x) {
          const std::uint32_t got = generated.voxel(x, y, z);
          const std::uint32_t want = expected.voxel(x, y, z);
          // Voxels flagged in neither tree are skipped, since the match is only required at the
          // surface. A voxel flagged in just one of them is still compared, and fails.
          if (((got | want) & kNormalFlag) == 0) continue;
          ++surface;
          // Stops at the first mismatch; the loop visits over 16 million voxels and could
          // otherwise flood the output.
          ASSERT_EQ(got, want) << x << " " << y << " " << z;
        }
    // A level 9 voxel is 2 units wide, so the 127 units of a cube edge in this region give about
    // 63 voxels. Three faces of 60 by 60 make a lower bound of 10800.
    EXPECT_GT(surface, 3u * 60 * 60);  // three faces of the cube, at least
  }
}

TEST_F(SphereWorld, KeysPastTheCoordinateRangeAreAnnouncedEmpty) {
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  // The first three keys have an end that does not fit a 32-bit coordinate: kMax - 100 + 256 is
  // past the maximum, and levels 40 and 31 span 2^40 and 2^31 units.
  const auto trees = generate({key(kMax - 100, 0, 0), key(0, 0, 0, 40), key(0, 0, 0, 31), key(0, 0, 0)});
  EXPECT_EQ(trees[0], BrickTree());
  EXPECT_EQ(trees[1], BrickTree());
  EXPECT_EQ(trees[2], BrickTree());  // (0, 0, 0) + 2^31 does not fit
  // A good key behind three bad ones in the same batch is still filled.
  EXPECT_EQ(trees[3].voxel(0, 0, 0), kSphereInside);
}

}  // namespace
}  // namespace generation_manager
