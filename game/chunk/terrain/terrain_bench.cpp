// A destroy and a place edit on a loaded terrain chunk of the server, through the terrain manager, timed until the
// chunk's compressed mirror reflects both (the edit including recompression); beside it the same two brush
// commands recorded directly on a chunk without derived formats, timed until the tree is mapped.

#include <benchmark/benchmark.h>

#include "game/chunk/terrain/terrain_manager.h"
#include "game/chunk/terrain/testing/terrain_chunks.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "game/world/material/placeable.h"

namespace chunk {
namespace {

using voxel::brick::BrickTree;

const glm::ivec3 kCorner(100, 110, 100);  // on the terrain's surface: both brushes meet rock and air

// The providers decide which derived formats the tree has: the manager benchmark passes those of
// the side's data context, the bare one passes none.
kestrine::Object terrain_object(const kestrine::Context& context, std::span<const kestrine::ProviderRef> providers) {
  const kestrine::Object tree = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Chunk", providers);
  chunk::testkit::submit_terrain_write(context, tree);
  return tree;
}

template <class F>
void wait_for(const kestrine::Context& context, const kestrine::Object& tree) {
  // Submits a buffer that only maps format F for reading and blocks until the mapping is ready,
  // which also waits for the edits submitted before it.
  kestrine::CommandBuffer buffer("Map command buffer");
  auto mapping = buffer.map_format(kestrine::ViewDescriptor<F>::read(tree.view<F>()));
  context.submit(std::move(buffer));
  benchmark::DoNotOptimize(&*context.wait_mapping(mapping));
}

void BM_TerrainManagerEditWithRecompression(benchmark::State& state) {
  const kestrine::Context data = kestrine::Context::create();
  framework::Context side;
  side.flush(framework::InstallSystem::of<hal::GpuDataContext>());
  // Must precede the installation of the terrain manager, whose constructor allocates its brushes
  // from this context.
  side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
  side.flush(framework::InstallSystem::of<TerrainManager>());
  const kestrine::Object tree = terrain_object(data, side.get<hal::GpuDataContext>()->providers());
  side.get_mut<ChunkMap>()->load_chunk({0, 0, 0}, tree, false);
  // Positions are in 1/256 voxel, so this puts the player at the corner voxel itself: distance 0,
  // within reach of each edit.
  const ecs::Entity player = side.get_mut<game::world::EntityWorld>()->world_mut().spawn(
      game::world::Transform{kCorner * 256, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)});
  side.run();
  // The first compression finishes here, outside the timed loop.
  wait_for<voxel::compression_as::CompressionAs>(data, tree);

  for (auto _ : state) {
    {
      // Each iteration is a new tick: the per-step edit budget starts again.
      auto time = side.get_mut<timing::FrameTime>();
      // This scope ends before the flush, so the mutable access is gone when the edit handlers
      // read the time.
      time->instant = time->instant + timing::Duration::from_millis(25);
    }
    // Both events name the same corner, so each iteration carves and then places at the same spot;
    // the chunk keeps the result for the next iteration.
    side.flush(notify::DestroyTerrainVolume{player, kCorner}, notify::PlaceTerrainVolume{player, kCorner, 3});
    wait_for<voxel::compression_as::CompressionAs>(data, tree);
  }
}
BENCHMARK(BM_TerrainManagerEditWithRecompression)->Unit(benchmark::kMillisecond);

void BM_BareBrickReaderEdit(benchmark::State& state) {
  const kestrine::Context data = kestrine::Context::create();
  const kestrine::Object tree = terrain_object(data, {});
  // The same images are stamped in each iteration. A radius of 16 around centre 16 spans 0 to 32,
  // which the extent of 34 contains; for the second image, 6 around 6 spans 0 to 12 in 14.
  const auto destroy = data.allocate<voxel::sdf::SdfImage3d<voxel::sdf::CarveShape>>(glm::ivec3(34), "Sphere volume");
  const auto place = data.allocate<voxel::sdf::SdfImage3d<voxel::sdf::PlaceShape>>(glm::ivec3(14), "Sphere volume");
  {
    kestrine::CommandBuffer buffer("Generate sphere volume");
    voxel::sdf::set_sdf(buffer, destroy.view<voxel::sdf::SdfImage3d<voxel::sdf::CarveShape>>(),
                        voxel::sdf::CarveShape{glm::vec3(16.0f), voxel::sdf::shape::Sphere{16.0f}});
    voxel::sdf::set_sdf(buffer, place.view<voxel::sdf::SdfImage3d<voxel::sdf::PlaceShape>>(),
                        voxel::sdf::PlaceShape{{glm::vec3(6.0f), voxel::sdf::shape::Sphere{6.0f}}});
    data.submit(std::move(buffer));
  }
  const auto textures = world::material::build_texture_table();
  const world::material::PlacedMaterial placed = world::material::placed_material(3);
  const voxel::sdf::SdfFillMaterial fill{placed.colour, placed.word, 0u, placed.substance};
  // Finishes the terrain write before timing starts.
  wait_for<BrickTree>(data, tree);

  for (auto _ : state) {
    kestrine::CommandBuffer buffer("Terrain destruction command buffer");
    // The chunk's origin in brush coordinates: chunk 0 starts at voxel 0, so it is 0 - kCorner. No
    // change box is passed.
    voxel::sdf::copy_brick_reader(buffer, destroy.view<voxel::sdf::SdfImage3d<voxel::sdf::CarveShape>>(),
                                  tree.view<BrickTree>(), -kCorner, textures);
    voxel::sdf::copy_brick_reader(buffer, place.view<voxel::sdf::SdfImage3d<voxel::sdf::PlaceShape>>(),
                                  tree.view<BrickTree>(), -kCorner, fill, 0u);
    data.submit(std::move(buffer));
    // The tree itself is awaited, as no compressed mirror is derived from it here.
    wait_for<BrickTree>(data, tree);
  }
}
BENCHMARK(BM_BareBrickReaderEdit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace chunk
