// The loader's per-frame cost with everything wanted already held (all three levels at a radius of 7 regions),
// against a 33 ms frame, and how fast one RegionsLoaded of terrain regions is decompressed.

#include <benchmark/benchmark.h>

#include "game/chunk/visual/visual_region_loader.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"

namespace chunk {
namespace {

using framework::InstallSystem;
using voxel::brick::BrickTree;
using voxel::compression_as::CompressedBrickTree;

// The cheapest region to deliver: each cell holds the same Homogenous value, so there is no Sparse
// buffer to decode and the frame benchmark's setup stays short.
CompressedBrickTree flat_region() {
  voxel::compression_as::CompressedBrickTreeInner inner;
  inner.contents.fill(voxel::compression_as::Homogenous{0});
  inner.mask = ~std::uint64_t{0};
  inner.extents = voxel::brick::REGION_EXTENTS;
  return CompressedBrickTree(std::move(inner));
}

// A derived format with nothing to keep up to date: the client's own one is built elsewhere, and this measures the
// loader and the decompression alone.
struct Nothing {
  static constexpr std::string_view type_name = "chunk::bench::Nothing";
};
class NothingProvider final : public kestrine::TypedDerivedFormatProvider<BrickTree, Nothing> {
 protected:
  Nothing make(const glm::uvec3&) const override { return {}; }
  void refresh(const BrickTree&, Nothing&, kestrine::ChangeList<world::IAxisAlignedBoundingBox>) const override {}
};

// The provider must be set on the GpuDataContext before anything allocates, so the loader is
// installed last. Members are destroyed in reverse order: `side` goes first, then the pool, then
// the Kestrine context that both rely on.
struct Setup {
  Setup() {
    pool.add_context(data);
    pool.start(kestrine::WorkerPool::worker_count());
    side.flush(InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, std::make_shared<NothingProvider>());
    side.flush(InstallSystem::of<VisualRegionLoader>());
  }
  // Uninstalling the loader here lets its region objects go while the context and the workers
  // still exist.
  ~Setup() { side.flush(framework::UninstallSystem::of<VisualRegionLoader>()); }
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
};

void BM_FrameTickNothingChanging(benchmark::State& state) {
  Setup setup;
  const ChunkMaskMap sphere = regions_in_radius(7 * 256).first;
  {
    // The guard holds the exclusive lock, so it has to go out of scope before the first flush: the
    // loader takes the shared lock on this same thread and would wait forever.
    auto requests = setup.side.get<VisualRegionLoader>()->edit_requests();
    for (auto& level : *requests) level.wanted = sphere;
  }
  // Level 8 from loaded chunks, levels 9 and 10 from the server.
  sphere.for_each_cell([&](const glm::ivec3& c) {
    setup.side.get_mut<ChunkMap>()->load_chunk(
        c, setup.side.get<hal::GpuDataContext>()->allocate<BrickTree>(voxel::brick::REGION_EXTENTS), false);
  });
  setup.side.run();
  // A tick asks for the finest incomplete level only, so level 9 must be delivered before level 10
  // gets its turn. Corners are in voxels: position 3 at level 9 starts at 3 * 512 = 1536.
  for (std::uint8_t level : {9, 10}) {
    setup.side.flush(timing::FrameTick{});
    on::RegionsLoaded loaded;
    sphere.for_each_cell([&](const glm::ivec3& c) {
      loaded.regions.emplace_back(RegionKey::from_corner(c * (1 << level), level), flat_region());
    });
    setup.side.flush(std::move(loaded));
  }
  setup.side.flush(timing::FrameTick{});
  std::size_t held = 0;
  for (const auto& set : setup.side.get<VisualRegionLoader>()->loaded()) held += set.cell_count();
  // A region that was not held would keep the loader adopting or requesting, and the loop would
  // then time that work instead of the idle frame.
  if (held != 3 * sphere.cell_count()) state.SkipWithError("not every wanted region is held");

  for (auto _ : state) setup.side.flush(timing::FrameTick{});
  state.counters["regions"] = static_cast<double>(held);
}
BENCHMARK(BM_FrameTickNothingChanging)->Unit(benchmark::kMicrosecond);

void BM_DecompressRegionsLoaded(benchmark::State& state) {
  Setup setup;
  const auto count = static_cast<int>(state.range(0));
  const CompressedBrickTree terrain = voxel::compression_as::compress_tree(
      voxel::testkit::terrain_chunk(), voxel::brick::REGION_EXTENTS, 0);
  on::RegionsLoaded loaded;
  {
    auto requests = setup.side.get<VisualRegionLoader>()->edit_requests();
    for (int i = 0; i < count; ++i) {
      (*requests)[1].wanted.set_chunk({i, 0, 0}, true);
      // Index 1 is level 9, so i = 2 gives the corner x = 1024, which leads back to the wanted
      // position (2,0,0). A mismatch would leave the region unwanted and nothing would be
      // decompressed.
      loaded.regions.emplace_back(RegionKey::from_corner({i * 512, 0, 0}, 9), terrain);
    }
  }
  // These keys empty the loader between iterations. Without the drop, the next delivery would find
  // its regions held and skip them.
  on::RegionsDirty dirty;
  for (const auto& entry : loaded.regions) dirty.regions.push_back(entry.first);

  for (auto _ : state) {
    // Passed as an lvalue so that the same event can be delivered again in the next iteration.
    setup.side.flush(loaded);
    // Wait for every region: a reader of each is ordered after its decompression.
    kestrine::CommandBuffer buffer("Read regions command buffer");
    std::vector<kestrine::Mapping<BrickTree>> mappings;
    for (const auto& [key, tree] : setup.side.get<VisualRegionLoader>()->regions()) {
      mappings.push_back(buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(tree.view<BrickTree>())));
    }
    setup.data.submit(std::move(buffer));
    for (const auto& mapping : mappings) setup.data.wait_mapping(mapping);
    state.PauseTiming();
    // The mappings go before the drop and outside the timed part, so neither letting go of the
    // views nor dropping the regions counts as decompression.
    mappings.clear();
    setup.side.flush(dirty);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// The decompression runs on the pool's threads, so the main thread's CPU time would miss it; wall
// time covers the wait.
BENCHMARK(BM_DecompressRegionsLoaded)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace chunk
