// Building one level-9 region from eight full terrain chunks, beside a memcpy of the built region's bytes into fresh
// and into warm memory.
#include <benchmark/benchmark.h>

#include "game/voxel/downscale/downscale.h"
#include "game/voxel/testing/memcpy_reference.h"
#include "game/voxel/testing/trees.h"

namespace voxel::downscale {
namespace {

struct TerrainChunks {
  std::array<brick::BrickTree, 8> chunks;
  std::array<const brick::BrickTree*, 8> sources{};
  std::size_t source_nodes = 0;
  TerrainChunks() {
    for (int s = 0; s < 8; ++s) {
      chunks[s] = testkit::tree_from([s](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return testkit::terrain_voxel(s * 256 + static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
      });
      sources[s] = &chunks[s];
      source_nodes += chunks[s].node_count();
    }
  }
};

const TerrainChunks& terrain_chunks() {
  static const TerrainChunks chunks;
  return chunks;
}

// Into a new, empty region tree: every node is appended as the array grows.
void BM_DownscaleEightTerrainChunks(benchmark::State& state) {
  const auto& [chunks, sources, source_nodes] = terrain_chunks();
  std::size_t nodes = 0;
  for (auto _ : state) {
    brick::BrickTree destination;
    downscale_root(destination, sources);
    nodes = destination.node_count();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["source_nodes"] = static_cast<double>(source_nodes);
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_DownscaleEightTerrainChunks)->Unit(benchmark::kMillisecond);

// Over the region's previous version, as the region loader rebuilds a dirty region after decompressing it: the
// existing nodes are rewritten in place.
void BM_RedownscaleEightTerrainChunks(benchmark::State& state) {
  const auto& [chunks, sources, source_nodes] = terrain_chunks();
  brick::BrickTree previous;
  downscale_root(previous, sources);
  for (auto _ : state) {
    state.PauseTiming();
    brick::BrickTree destination = previous;
    state.ResumeTiming();
    downscale_root(destination, sources);
    benchmark::DoNotOptimize(destination.node_count());
  }
}
BENCHMARK(BM_RedownscaleEightTerrainChunks)->Unit(benchmark::kMillisecond);

const int kReferences = testkit::register_memcpy_references("DownscaledRegion", [] {
  brick::BrickTree destination;
  downscale_root(destination, terrain_chunks().sources);
  return destination.node_count() * sizeof(brick::BrickNode);
});

}  // namespace
}  // namespace voxel::downscale
