// One terrain edit on a full terrain chunk, as a terrain edit's command runs it, beside a memcpy of the whole chunk's
// bytes into fresh and into warm memory (an edit that rewrote every node would cost at least that).
#include <benchmark/benchmark.h>

#include "game/voxel/sdf/sample.h"
#include "game/voxel/testing/memcpy_reference.h"
#include "game/voxel/testing/trees.h"
#include "game/world/material/placeable.h"

namespace voxel::sdf {
namespace {

const brick::BrickTree& terrain() {
  static const brick::BrickTree tree = testkit::tree_from(
      [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return testkit::terrain_voxel(x, y, z); });
  return tree;
}

// A copy of the terrain that, like a tree grown node by node, has room to grow before it must move.
brick::BrickTree fresh_terrain() {
  brick::NodeArray nodes = terrain().nodes();
  nodes.reserve(terrain().capacity());
  brick::BrickTree tree;
  tree.replace_nodes(std::move(nodes), terrain().free_head());
  return tree;
}

// Brush corners across the terrain's surface (heights 120 to 166).
constexpr glm::ivec3 kCorners[] = {{100, 110, 60}, {20, 130, 200}, {180, 120, 140}, {60, 140, 30}};

void BM_DestroyEdit(benchmark::State& state) {
  const world::material::SharedTextureTable textures = world::material::build_texture_table();
  const CarveShape brush{glm::vec3(16.0f), shape::Sphere{16.0f}};
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    brick::BrickTree tree = fresh_terrain();
    state.ResumeTiming();
    build_from_sdf(tree, brush, -kCorners[i++ % std::size(kCorners)], CarveRule{textures.get()});
    benchmark::DoNotOptimize(tree.node_count());
  }
  state.counters["nodes"] = static_cast<double>(terrain().node_count());
}
BENCHMARK(BM_DestroyEdit)->Unit(benchmark::kMicrosecond);

void BM_PlaceEdit(benchmark::State& state) {
  const world::material::PlacedMaterial m = world::material::placed_material(5);
  const PlaceRule rule{SdfFillMaterial{m.colour, m.word, 0u, m.substance}, 0u};
  const PlaceShape brush{shape::Offset<shape::Sphere>{glm::vec3(6.0f), shape::Sphere{6.0f}}};
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    brick::BrickTree tree = fresh_terrain();
    state.ResumeTiming();
    build_from_sdf(tree, brush, -(kCorners[i++ % std::size(kCorners)] + glm::ivec3(10, 20, 10)), rule);
    benchmark::DoNotOptimize(tree.node_count());
  }
}
BENCHMARK(BM_PlaceEdit)->Unit(benchmark::kMicrosecond);

const int kReferences =
    testkit::register_memcpy_references("TerrainChunk", [] { return terrain().node_count() * sizeof(brick::BrickNode); });

}  // namespace
}  // namespace voxel::sdf
