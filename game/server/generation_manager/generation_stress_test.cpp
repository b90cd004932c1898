// Managers feeding a worker pool: many regions per tick, batches completing while the server thread ticks, objects
// read back while the compressed mirrors are brought up to date. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "game/generation/bricktree_map/writer.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/generation_manager/map_manager.h"
#include "game/server/generation_manager/sphere_manager.h"
#include "game/server/generation_manager/test_support.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/sdf/sample.h"
#include "game/voxel/testing/trees.h"

namespace generation_manager {
namespace {

using generation::map::BrickTreeMap;
using testing::key;
using testing::ServerFixture;
using voxel::brick::BrickTree;

// Pushes 17 distinct keys in each of six ticks, 102 in all, then ticks until the queue is empty
// and checks every announced tree.
TEST(GenerationStress, SphereRegionsOverManyTicks) {
  ServerFixture f(4);
  f.server.flush(framework::InstallSystem::of<GeneratorHolder>(),
                 InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator::Sphere{100.0f})});
  std::vector<RegionKey> pushed;
  for (int tick = 0; tick < 6; ++tick) {
    for (int i = 0; i < 16; ++i) {
      const int x = (i % 4 - 2) * 256, z = (i / 4 - 2) * 256;
      // The x and z offsets run from -512 to 256 and y alternates between -256 and 0. The 4096
      // step in z per tick keeps later keys from repeating earlier ones, which would break the
      // final count.
      pushed.push_back(key(x, (tick % 2 - 1) * 256, z + 4096 * tick));
    }
    pushed.push_back(key(-512, -512, -512 + 4096 * tick, 9));
    // Covers this tick's 17 keys, the grid of 16 and the one at level 9. The index serves as
    // priority, so keys left over from earlier ticks stay ahead of newer ones.
    for (std::size_t i = pushed.size() - 17; i < pushed.size(); ++i) f.push(static_cast<std::uint32_t>(i), pushed[i]);
    f.tick();
  }
  // The budget leaves what one tick could not take to the next ones.
  while (f.server.get<GenerationQueue>()->queued() > 0) f.tick();
  std::size_t announced = 0, checked = 0;
  for (const auto& event : f.events()) {
    for (const auto& region : event.regions) {
      ++announced;
      const BrickTree tree = f.read(region.object);
      EXPECT_EQ(voxel::brick::find_fault(tree), std::nullopt);
      // Pushed once, in tick 0 with i = 10: x and z are (2 - 2) * 256 and y is (0 - 1) * 256. That
      // is why `checked` must end at exactly 1.
      if (region.key == key(0, -256, 0)) {
        ++checked;
        BrickTree expected;
        voxel::sdf::build_from_sdf(expected, voxel::sdf::CubeShape{glm::vec3(100.0f)}, glm::ivec3(0, -256, 0),
                                   {{glm::vec3(1.0f), kSphereInside, 0, 1}, 0});
        EXPECT_TRUE(voxel::testkit::same_voxels(tree, expected));
      }
    }
  }
  // A dropped or repeated announcement would move this total away from 102.
  EXPECT_EQ(announced, pushed.size());
  EXPECT_EQ(checked, 1u);
}

TEST(GenerationStress, MapBatchesCompleteWhileTheServerTicks) {
  std::vector<std::pair<RegionKey, voxel::compression_as::CompressedBrickTreeInner>> entries;
  // The uncompressed originals, kept in the order of their keys, so the tree for a region is found
  // again at x / 256.
  std::vector<BrickTree> trees;
  for (std::uint32_t i = 0; i < 6; ++i) {
    trees.push_back(voxel::testkit::random_tree(i + 1, 8));
    entries.push_back({key(256 * static_cast<int>(i), 0, 0),
                       voxel::compression_as::compress_tree(trees.back(), voxel::brick::REGION_EXTENTS, 1).inner()});
  }
  auto map = BrickTreeMap::deserialize(generation::map::write_map(entries));
  ASSERT_TRUE(map);

  ServerFixture f(4);
  f.server.flush(framework::InstallSystem::of<server::ServerSettings>(),
                 framework::InstallSystem::of<GeneratorHolder>(),
                 InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator(*map))});
  constexpr int kKeys = 60;
  // Lays the keys out 6 wide in x and 10 deep in z. Only the first six, at z = 0, are in the map:
  // i = 7 gives x = 256, z = 256, which the map lacks.
  for (int i = 0; i < kKeys; ++i) f.push(static_cast<std::uint32_t>(i), key(256 * (i % 6), 0, 256 * (i / 6)));
  // Ticks until the workers have completed every batch: bounded in time, as a busy machine's workers fall behind any
  // number of ticks (only a failing test waits this long).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60 * base::kTimeScale);
  std::size_t announced = 0;
  while (announced < kKeys && std::chrono::steady_clock::now() < give_up) {
    f.tick();
    // Recounted from zero on each pass, because `f.events()` is walked from its start every time
    // and adding up would count earlier events again.
    announced = 0;
    for (const auto& event : f.events()) announced += event.regions.size();
    std::this_thread::yield();
  }
  // Stops the test when the deadline passed first, so the checks below run on a full set of 60
  // regions.
  ASSERT_EQ(announced, static_cast<std::size_t>(kKeys));
  for (const auto& event : f.events()) {
    // With at most 11 regions in one announcement, the 60 keys need at least six of them, so the
    // batches are spread over several events.
    EXPECT_LE(event.regions.size(), 11u);
    for (const auto& region : event.regions) {
      const BrickTree tree = f.read(region.object);
      if (region.key.z == 0) {
        EXPECT_TRUE(voxel::testkit::same_voxels(tree, trees[static_cast<std::size_t>(region.key.x / 256)]));
      } else {
        // The 54 keys outside the map must still be announced, each with an empty tree, rather
        // than be dropped.
        EXPECT_EQ(tree, BrickTree());
      }
    }
  }
}

}  // namespace
}  // namespace generation_manager
