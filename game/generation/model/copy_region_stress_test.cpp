// Copy commands of many regions run at once on the worker pool, all sharing one decoded model: each tree must come
// out exactly as a copy of that region alone gives it, and every command must complete.

#include <gtest/gtest.h>

#include "game/generation/model/gvox_map_loader.h"
#include "game/generation/model/model_fixtures.h"

namespace generation::map {
namespace {

using voxel::brick::BrickTree;

TEST(CopyRegionStress, ParallelCopiesShareOneModel) {
  // A 24^3 cube at scale 1 spans [-24, 24) per axis: the eight regions around the origin share it, at level 8 and
  // at level 10 alike.
  auto created = GvoxMapLoader::create(ModelFormat::magicavoxel, fixtures::cube_vox(24), true, 1);
  ASSERT_TRUE(created) << display(created.error());
  const GvoxMapLoader loader = std::move(created).value();

  const kestrine::Context context = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(context);
  pool.start(4);

  struct Region {
    kestrine::Object object;
    CopyMapRegion values;
  };
  std::vector<Region> regions;
  for (int round = 0; round < 6; ++round) {
    kestrine::CommandBuffer buffer("Generate map regions");
    for (int z = -2; z <= 1; ++z) {
      for (int y = -2; y <= 1; ++y) {
        for (int x = -2; x <= 1; ++x) {
          const std::uint8_t lod = (x + y + z) % 3 == 0 ? 10 : 8;
          const world::IVec3 position = world::IVec3(x, y, z) * (256 << (lod - 8));
          kestrine::Object object = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Region");
          std::optional<CopyMapRegion> values = loader.region_copy(object.view<BrickTree>(), position, lod);
          ASSERT_TRUE(values);
          record_copy_map_region(buffer, *values);
          regions.push_back({std::move(object), std::move(*values)});
        }
      }
    }
    context.submit(std::move(buffer));
  }

  for (const Region& region : regions) {
    BrickTree expected;
    ASSERT_TRUE(write_model_region(expected, region.values));
    kestrine::CommandBuffer read("Read region");
    auto mapping = read.map_format(kestrine::ViewDescriptor<BrickTree>::read(region.object.view<BrickTree>()));
    context.submit(std::move(read));
    const kestrine::Ref<BrickTree> tree = context.wait_mapping(mapping);
    EXPECT_EQ(*tree, expected) << world::to_string(region.values.destination_box);
  }
}

}  // namespace
}  // namespace generation::map
