#include <benchmark/benchmark.h>

#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/voxel/testing/trees.h"

namespace graphics::ray_marcher::intersection_as {
namespace {

// A rebuild of a terrain chunk as the provider runs it after every write (the second rebuild on: the list is
// created at the previous length).
void BM_RebuildTerrainChunk(benchmark::State& state) {
  const voxel::brick::BrickTree tree = voxel::testkit::terrain_chunk();
  IntersectionAs as;
  as.size = {256, 256, 256};
  as.rebuild(tree);
  for (auto _ : state) {
    as.rebuild(tree);
    benchmark::DoNotOptimize(as.root);
  }
  const auto bytes = static_cast<double>(as.words.size() * sizeof(std::uint64_t));
  state.counters["word_bytes"] = bytes;
  state.counters["tree_nodes"] = static_cast<double>(tree.node_count());
  state.counters["word_bytes/s"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1024);
}
BENCHMARK(BM_RebuildTerrainChunk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace graphics::ray_marcher::intersection_as
