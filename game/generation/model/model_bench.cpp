// Decoding speed of the two large model kinds (bytes/s of file) and the region copy (voxels/s of the copied box).

#include <benchmark/benchmark.h>

#include "game/generation/model/gvox_map_loader.h"
#include "game/generation/model/model_fixtures.h"

namespace generation::map {
namespace {

using voxel::brick::BrickTree;

const fixtures::Bytes& terrain_map() {
  static const fixtures::Bytes bytes = fixtures::terrain_vxl();
  return bytes;
}

// A solid 128^3 cube: 2 million voxel records, 8 MB.
const fixtures::Bytes& large_vox() {
  static const fixtures::Bytes bytes = fixtures::cube_vox(128);
  return bytes;
}

void decode(benchmark::State& state, ModelFormat format, const fixtures::Bytes& bytes) {
  for (auto _ : state) {
    auto parsed = ModelParser::parse(format, bytes);
    if (!parsed) state.SkipWithError("the model did not decode");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeVxl512x512x64(benchmark::State& state) { decode(state, ModelFormat::voxlap, terrain_map()); }
BENCHMARK(BM_DecodeVxl512x512x64)->Unit(benchmark::kMillisecond);

const fixtures::Bytes& solid_columns() {
  static const fixtures::Bytes bytes = fixtures::solid_column_vxl();
  return bytes;
}

// The 2 MiB map whose every column is solid from top to bottom.
void BM_DecodeVxlSolidColumns(benchmark::State& state) { decode(state, ModelFormat::voxlap, solid_columns()); }
BENCHMARK(BM_DecodeVxlSolidColumns)->Unit(benchmark::kMillisecond);

void BM_DecodeLargeVox(benchmark::State& state) { decode(state, ModelFormat::magicavoxel, large_vox()); }
BENCHMARK(BM_DecodeLargeVox)->Unit(benchmark::kMillisecond);

// One region copied into a fresh tree; items are the voxels of the destination box that the model covers.
void copy(benchmark::State& state, const GvoxMapLoader& loader, const world::IVec3& position, std::uint8_t lod = 8) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object object = context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Region");
  const CopyMapRegion values = *loader.region_copy(object.view<BrickTree>(), position, lod);
  auto model_box = world::IAxisAlignedBoundingBox::from_gvox_region(loader.parser->range(), loader.swap_yz,
                                                                    loader.scale_shift);
  const world::IAxisAlignedBoundingBox covered = model_box->intersect(values.destination_box);
  const std::int64_t voxels = covered.is_empty() ? 0
                                                 : std::int64_t{covered.max.x - covered.min.x} *
                                                       (covered.max.y - covered.min.y) * (covered.max.z - covered.min.z);
  std::size_t nodes = 0;
  for (auto _ : state) {
    BrickTree tree;
    if (!write_model_region(tree, values)) state.SkipWithError("the copy failed");
    benchmark::DoNotOptimize(tree);
    nodes = tree.node_count();
  }
  state.SetItemsProcessed(state.iterations() * voxels);
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_CopyRegionVoxScaled(benchmark::State& state) {
  // The cube at scale 2 fills [-128, 128)^3; the region takes one octant of it, 128^3 voxels.
  static const GvoxMapLoader loader = *GvoxMapLoader::create(ModelFormat::magicavoxel, large_vox(), false, 1);
  copy(state, loader, world::IVec3(-256));
}
BENCHMARK(BM_CopyRegionVoxScaled)->Unit(benchmark::kMillisecond);

void BM_CopyRegionVoxSparse(benchmark::State& state) {
  // A hollow sphere spanning [-128, 128)^3; the region takes one octant of its box, 128^3 voxels.
  static const GvoxMapLoader loader =
      *GvoxMapLoader::create(ModelFormat::magicavoxel, fixtures::sphere_shell_vox(), false, 0);
  copy(state, loader, world::IVec3(-256));
}
BENCHMARK(BM_CopyRegionVoxSparse)->Unit(benchmark::kMillisecond);

void BM_CopyRegionVoxManyInstances(benchmark::State& state) {
  // 16 x 16 small instances spread over [-128, 128) in x and y: a region takes a quarter of them.
  static const GvoxMapLoader loader =
      *GvoxMapLoader::create(ModelFormat::magicavoxel, fixtures::instance_grid_vox(16), false, 0);
  copy(state, loader, world::IVec3(-256, -256, -256));
}
BENCHMARK(BM_CopyRegionVoxManyInstances)->Unit(benchmark::kMillisecond);

void BM_CopyRegionVxl(benchmark::State& state) {
  // y up: a region covers 256 x 64 x 256 voxels of the map, its solid ground and air above.
  static const GvoxMapLoader loader = *GvoxMapLoader::create(ModelFormat::voxlap, terrain_map(), true, 0);
  copy(state, loader, world::IVec3(0));
}
BENCHMARK(BM_CopyRegionVxl)->Unit(benchmark::kMillisecond);

const GvoxMapLoader& full_columns_x32() {
  static const GvoxMapLoader loader =
      *GvoxMapLoader::create(ModelFormat::voxlap, fixtures::full_column_vxl(), true, 5);
  return loader;
}

// The 68 MB map of full columns at scale x32, y up: every model voxel fills 32^3 world voxels. Arguments: the
// region's level and its world height (the map spans 0 to 2048): at 512 a level-8 region lies deep inside the solid
// ground, at 1792 it holds the map's top face; a level-10 region takes 4 world voxels per tree voxel.
void BM_CopyRegionVxlFullColumnsX32(benchmark::State& state) {
  const std::int32_t y = static_cast<std::int32_t>(state.range(1));
  copy(state, full_columns_x32(), world::IVec3(4096, y, 4096), static_cast<std::uint8_t>(state.range(0)));
}
BENCHMARK(BM_CopyRegionVxlFullColumnsX32)->Args({8, 512})->Args({8, 1792})->Args({10, 1024})->Unit(benchmark::kMillisecond);

// The 2 MiB map of solid columns at the menu's default scale (x1, y up): a level-8 region at the origin holds
// 256 x 64 x 256 voxels of ground, its top face coloured; at levels 9 and 10 a region holds the whole map, every
// second and every fourth voxel.
void BM_CopyRegionVxlSolidColumns(benchmark::State& state) {
  static const GvoxMapLoader loader = *GvoxMapLoader::create(ModelFormat::voxlap, solid_columns(), true, 0);
  copy(state, loader, world::IVec3(0), static_cast<std::uint8_t>(state.range(0)));
}
BENCHMARK(BM_CopyRegionVxlSolidColumns)->Arg(8)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace generation::map
