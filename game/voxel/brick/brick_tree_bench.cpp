// Filling a whole region from a model sampler and copying a full tree, each beside a memcpy of the tree's bytes into
// fresh and into warm memory. Voxel rates count the region's 256^3 voxels. Growing a tree whose node array is full
// (what an edit pays when it adds the node that doubles the array), timed alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/copy.h"
#include "game/voxel/brick/region_write.h"
#include "game/voxel/testing/memcpy_reference.h"

namespace voxel::brick {
namespace {

using world::IVec3;
using Box = world::IAxisAlignedBoundingBox;

constexpr std::int64_t kRegionVoxels = std::int64_t{REGION_EXTENT} * REGION_EXTENT * REGION_EXTENT;

std::uint32_t hash(const IVec3& p) {
  std::uint32_t h = static_cast<std::uint32_t>(p.x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(p.y) * 0x85EBCA77u ^
                    static_cast<std::uint32_t>(p.z) * 0xC2B2AE3Du;
  return h ^ (h >> 15);
}

// Rolling terrain: solid below a height field, colours varying with position.
struct TerrainModel {
  SampleResult operator()(const IVec3& p) const {
    const int height = 96 + ((p.x * 7 + p.z * 13) & 63) + ((p.x >> 4) & 15);
    return p.y < height ? (hash(p) & 0x7F7F7F) | 0x010101 : 0u;
  }
};

// Every position solid with its own colour: every brick distinct, the worst case for node count.
struct NoiseModel {
  SampleResult operator()(const IVec3& p) const { return (hash(p) & 0xFFFFFF) | 1; }
};

template <class Model, bool kSmoothed>
void BM_WriteFullRegion(benchmark::State& state) {
  Model model;
  const Box clip({0, 0, 0}, IVec3(static_cast<std::int32_t>(REGION_EXTENT)));
  const ImportSettings settings{};
  auto sampler = [&](const IVec3& q) {
    if constexpr (kSmoothed) return sample_map_voxel_smoothed(model, q, clip, settings);
    else return sample_map_voxel(model, q, clip, settings);
  };
  std::size_t nodes = 0;
  for (auto _ : state) {
    BrickTree tree;
    const WriteResult result = tree.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler);
    if (!result) state.SkipWithError("sampler failed");
    nodes = tree.node_count();
    benchmark::DoNotOptimize(tree.nodes().data());
  }
  state.SetItemsProcessed(state.iterations() * kRegionVoxels);
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_WriteFullRegion<TerrainModel, false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFullRegion<TerrainModel, true>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFullRegion<NoiseModel, false>)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full region whose every brick is distinct: 266,305 nodes, 70,304,520 bytes.
const BrickTree& full_tree() {
  static const BrickTree tree = [] {
    BrickTree t;
    NoiseModel model;
    const Box clip({0, 0, 0}, IVec3(static_cast<std::int32_t>(REGION_EXTENT)));
    auto sampler = [&](const IVec3& q) { return sample_map_voxel(model, q, clip, ImportSettings{}); };
    (void)t.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler);
    return t;
  }();
  return tree;
}

void BM_CopyFullTree(benchmark::State& state) {
  const BrickTree& source = full_tree();
  BrickTree destination;
  for (auto _ : state) {
    destination.copy_from(source);
    benchmark::DoNotOptimize(destination.nodes().data());
  }
  state.SetItemsProcessed(state.iterations() * kRegionVoxels);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.node_count() * sizeof(BrickNode)));
  state.counters["nodes"] = static_cast<double>(source.node_count());
}
BENCHMARK(BM_CopyFullTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy as a "Copy bricktree" command: recording, submission, the run on this thread (inside the wait for a
// mapping of the destination) and the read-back.
void BM_CopyBrickTreeCommand(benchmark::State& state) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object source = context.allocate<BrickTree>(REGION_EXTENTS);
  const kestrine::Object destination = context.allocate<BrickTree>(REGION_EXTENTS);
  {
    kestrine::CommandBuffer buffer("Fill command buffer");
    const auto view = source.view<BrickTree>();
    buffer.record("Fill", {kestrine::ViewDescriptor<BrickTree>::write(view, Box({0, 0, 0}, IVec3(256)))},
                  [view](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(full_tree()); });
    (void)context.submit(std::move(buffer));
  }
  for (auto _ : state) {
    kestrine::CommandBuffer buffer("Copy command buffer");
    copy_brick_tree(buffer, source.view<BrickTree>(), destination.view<BrickTree>());
    kestrine::Mapping<BrickTree> mapping =
        buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(destination.view<BrickTree>()));
    (void)context.submit(std::move(buffer));
    benchmark::DoNotOptimize(context.wait_mapping(mapping)->nodes().data());
  }
  state.SetItemsProcessed(state.iterations() * kRegionVoxels);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(full_tree().node_count() * sizeof(BrickNode)));
}
BENCHMARK(BM_CopyBrickTreeCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// One node pushed into a tree whose array of state.range(0) nodes is full and was written: the array doubles.
void BM_GrowFullTree(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    BrickTree tree;
    tree.reserve_nodes(count);
    while (tree.node_count() < count) tree.push_node(BrickNode{});
    const auto start = std::chrono::steady_clock::now();
    tree.push_node(BrickNode{});
    benchmark::DoNotOptimize(tree.nodes().data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["tree_MiB"] = static_cast<double>(count * sizeof(BrickNode)) / (1 << 20);
}
BENCHMARK(BM_GrowFullTree)
    ->Arg(8'000)->Arg(32'000)->Arg(128'000)->Arg(266'305)
    ->Iterations(20)  // filling dominates each iteration's real time
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The filled terrain's bytes and the full tree's bytes (also what the copy moves).
const int kReferences = [] {
  testkit::register_memcpy_references("TerrainRegion", [] {
    BrickTree tree;
    TerrainModel model;
    const Box clip({0, 0, 0}, IVec3(static_cast<std::int32_t>(REGION_EXTENT)));
    auto sampler = [&](const IVec3& q) { return sample_map_voxel(model, q, clip, ImportSettings{}); };
    (void)tree.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler);
    return tree.node_count() * sizeof(BrickNode);
  });
  return testkit::register_memcpy_references("FullTree", [] { return full_tree().node_count() * sizeof(BrickNode); });
}();

}  // namespace
}  // namespace voxel::brick
