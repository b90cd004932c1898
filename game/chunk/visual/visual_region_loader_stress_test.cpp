// Regions decompressed on a worker pool while the main thread keeps polling their outcomes, releasing them and
// dropping them: run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <random>

#include "game/chunk/visual/visual_region_loader.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"

namespace chunk {
namespace {

using framework::InstallSystem;
using voxel::brick::BrickTree;
using voxel::compression_as::CompressedBrickTree;

// Each round wants a random region, delivers it, and may then release it, declare it stale, or
// both, without waiting for its decompression. The workers may therefore still be writing a region
// while the main thread lets go of it.
TEST(LoaderStress, DecompressionsRaceReleasesAndDrops) {
  const CompressedBrickTree terrain = voxel::compression_as::compress_tree(
      voxel::testkit::random_tree(7), voxel::brick::REGION_EXTENTS, 0);
  // Differs from `terrain` only in its node counts, each one higher than the compressor wrote, so
  // the refusal path runs on the workers too.
  CompressedBrickTree forged = terrain;
  for (auto& cell : forged.make_mut().contents) {
    if (auto* sparse = std::get_if<voxel::compression_as::Sparse>(&cell)) sparse->nodes += 1;
  }

  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(data);
  pool.start(3);
  {
    // This scope ends the framework context, and the loader with it, while the pool and the
    // Kestrine context are still alive.
    framework::Context side;
    side.flush(InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider());
    side.flush(InstallSystem::of<VisualRegionLoader>());

    std::mt19937 random(11);
    // Five values per axis and three levels make 375 possible keys, few enough for a region to
    // come up again in a later round.
    std::uniform_int_distribution<int> coordinate(-2, 2);
    std::uniform_int_distribution<int> level_index(0, 2);
    for (int round = 0; round < 150; ++round) {
      const std::size_t b = static_cast<std::size_t>(level_index(random));
      const std::uint8_t level = static_cast<std::uint8_t>(8 + b);
      const glm::ivec3 position(coordinate(random), coordinate(random), coordinate(random));
      const RegionKey key = RegionKey::from_corner(position * (1 << level), level);
      {
        // Clearing `released` matters when a key comes up again: an earlier round may have left it
        // set.
        auto requests = side.get<VisualRegionLoader>()->edit_requests();
        (*requests)[b].wanted.set_chunk(position, true);
        (*requests)[b].released.set_chunk(position, false);
      }
      side.flush(timing::FrameTick{});
      side.flush(on::RegionsLoaded{{{key, round % 5 == 0 ? forged : terrain}}});
      side.flush(timing::FrameTick{});
      if (round % 3 == 0) {
        auto requests = side.get<VisualRegionLoader>()->edit_requests();
        (*requests)[b].wanted.set_chunk(position, false);
        (*requests)[b].released.set_chunk(position, true);
      }
      // In round 0 both conditions hold: the release is only noted in `requests`, the stale notice
      // drops the region at once, and the next tick meets a release for a region that is already
      // gone.
      if (round % 4 == 0) side.flush(on::RegionsDirty{{key}});
      side.flush(timing::FrameTick{});
    }

    const auto loader = side.get<VisualRegionLoader>();
    std::size_t held = 0;
    for (const auto& set : loader->loaded()) held += set.cell_count();
    // Holds after any mix of releases and drops: a position in loaded() without its object, or an
    // object without its position, would make the two counts differ.
    EXPECT_EQ(held, loader->regions().size());
  }
}

}  // namespace
}  // namespace chunk
