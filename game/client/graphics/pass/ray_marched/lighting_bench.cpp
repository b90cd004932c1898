// The direct lighting, indirect lighting and denoising passes at 320 x 180 on lavapipe over a 3 x 3 field of terrain
// regions: every 2 x 2 pixel block shows an upward surface cell of the terrain (14,400 sample rays per frame, and as
// many cells in the work list, one shadow ray each), with distances that vary from row to row. Timed: the direct
// pass alone, the indirect pass alone, each denoising iteration alone, and the indirect sequence as a frame records
// it. Compare the rays/s with BM_GridMarch320x180 of graphics_bench in the same session (the machine's
// yardstick); run with LP_NUM_THREADS=2 for two cores.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/pass/ray_marched/denoising_pass.h"
#include "game/client/graphics/pass/ray_marched/direct_lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/indirect_lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/lighting_test_fixture.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/voxel/testing/trees.h"

namespace graphics::pass::ray_marched {
namespace {

using ray_marcher::GridLevel;
using ray_marcher::GridSlot;
using ray_marcher::RayMarcher;

constexpr scene::RenderSize kSize{320, 180};
constexpr std::uint32_t kBlocks = 160 * 90;

// The top voxel of a column of the terrain chunk, which every region repeats.
std::int32_t terrain_height(std::int32_t x, std::int32_t z) {
  std::int32_t y = 255;
  while (y > 0 && !voxel::testkit::Terrain::solid(x & 255, y, z & 255)) --y;
  return y;
}

struct Rig {
  Rig() : fixture(gpu, kSize) {
    gpu.context().flush(framework::InstallSystem::of<RayMarcher>());
    upload_terrain();
    gpu.context().flush(FramePrepare{});
    write_picture();
  }

  void upload_terrain() {
    auto marcher = gpu.context().get_mut<RayMarcher>();
    ray_marcher::intersection_as::IntersectionAs as;
    as.size = {256, 256, 256};
    as.rebuild(voxel::testkit::terrain_chunk());
    std::vector<GridSlot> level0(ray_marcher::kGridCellsPerLevel), empty(ray_marcher::kGridCellsPerLevel);
    for (int x = 0; x < 3; ++x)
      for (int z = 0; z < 3; ++z) {
        held.push_back(marcher->upload_intersection(as.words).value());
        level0[ray_marcher::grid_index(0, x, 0, z)] = {{256 * x, 0, 256 * z}, true,
                                                       held.back()->byte_offset() / 4 + as.root};
      }
    const world::IAxisAlignedBoundingBox window({0, 0, 0}, {768, 256, 768});
    marcher->write_grid({GridLevel{window, level0}, GridLevel{{}, empty}, GridLevel{{}, empty}});
  }

  void write_picture() {
    // Block (bx, by) shows the top voxel of column (256 + 2 bx, 256 + 2 by) through all four of its pixels.
    std::vector<testing::PrimaryPixel> pixels(kSize.width * kSize.height);
    std::vector<std::uint32_t> keys;
    for (std::uint32_t by = 0; by < 90; ++by)
      for (std::uint32_t bx = 0; bx < 160; ++bx) {
        const std::uint32_t slot = by * 160 + bx;
        const glm::ivec3 voxel(256 + 2 * bx, 0, 256 + 2 * by);
        const std::int32_t y = terrain_height(voxel.x, voxel.z);
        keys.push_back(std::uint32_t(voxel.x) | std::uint32_t(y) << 12 | 5u << 24 | 0x8000'0000u);
        keys.push_back(std::uint32_t(voxel.z) | 1024u << 12 | 0x8000'0000u);
        for (std::uint32_t k = 0; k < 4; ++k)
          pixels[(2 * by + k / 2) * kSize.width + 2 * bx + k % 2] = {slot, {0, 1, 0}, 40.0f + by};
      }
    fixture.write_keys(0, keys);
    fixture.write_primary(pixels);
    fixture.properties().lighting.directional_light_color_ambient_intensity = {1, 1, 1, 0.6f};
    fixture.properties().camera_position_max_unit_depth = {400, 200, 200, 0};
    fixture.properties().indirect_array_sample_offset_dither = {2, 1, 0, 0};
    fixture.write_properties();
  }

  graphics::testing::GpuHarness gpu;
  testing::LightingFixture fixture;
  std::vector<ray_marcher::SharedIntersectionAllocation> held;
};

// One shadow ray per block's cell, towards a light high in the sky, leaning over the terrain.
void BM_DirectLighting320x180(benchmark::State& state) {
  Rig rig;
  auto marcher = rig.gpu.context().get<RayMarcher>();
  std::vector<std::uint32_t> worklist(kBlocks);
  for (std::uint32_t i = 0; i < kBlocks; ++i) worklist[i] = i;
  rig.fixture.write_worklist(worklist);
  rig.fixture.properties().lighting.directional_light_direction = {0.36f, 0.8f, 0.48f, 0};
  rig.fixture.write_properties();
  DirectLightingResources pass(rig.gpu.device(), rig.fixture.map(), rig.fixture.properties_buffer(),
                               marcher->bind_group_layout());
  auto record = [&](hal::gpu::CommandEncoder& encoder) {
    pass.record(encoder, marcher->bind_group(), rig.fixture.map());
  };
  // The maintenance sizes the indirect dispatch from the work list once; then the pass alone, as it runs each frame.
  if (!rig.fixture.run([&](hal::gpu::CommandEncoder& encoder) {
        rig.fixture.map().record_maintenance(encoder);
        record(encoder);
      }))
    state.SkipWithError("the GPU did not finish");
  const std::vector<std::uint32_t> table = rig.fixture.previous_worklist();
  const auto shadowed = std::count(table.begin(), table.begin() + kBlocks, 0u);
  for (auto _ : state)
    if (!rig.fixture.run(record)) state.SkipWithError("the GPU did not finish");
  state.counters["rays/s"] = benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["shadowed"] = static_cast<double>(shadowed) / kBlocks;
}
BENCHMARK(BM_DirectLighting320x180)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndirectLighting320x180(benchmark::State& state) {
  Rig rig;
  auto marcher = rig.gpu.context().get<RayMarcher>();
  IndirectLightingResources pass(rig.gpu.device(), rig.gpu.queue(), rig.fixture.map(),
                                 rig.fixture.properties_buffer(), marcher->bind_group_layout());
  auto record = [&](hal::gpu::CommandEncoder& encoder) { pass.record(encoder, marcher->bind_group(), rig.fixture.map()); };
  if (!rig.fixture.run(record)) state.SkipWithError("the GPU did not finish");  // pipeline warm-up
  for (auto _ : state)
    if (!rig.fixture.run(record)) state.SkipWithError("the GPU did not finish");
  state.counters["rays/s"] = benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndirectLighting320x180)->Unit(benchmark::kMillisecond)->UseRealTime();

// state.range(0): the iteration (0 ... 3), over the indirect pass's output.
void BM_DenoisingIteration320x180(benchmark::State& state) {
  Rig rig;
  auto marcher = rig.gpu.context().get<RayMarcher>();
  IndirectLightingResources indirect(rig.gpu.device(), rig.gpu.queue(), rig.fixture.map(),
                                     rig.fixture.properties_buffer(), marcher->bind_group_layout());
  DenoisingResources pass(rig.gpu.device(), rig.gpu.queue(), rig.fixture.map(), rig.fixture.properties_buffer());
  const auto iteration = static_cast<std::uint32_t>(state.range(0));
  if (!rig.fixture.run([&](hal::gpu::CommandEncoder& encoder) {
        indirect.record(encoder, marcher->bind_group(), rig.fixture.map());
        pass.record(encoder, rig.fixture.map());
      }))
    state.SkipWithError("the GPU did not finish");
  for (auto _ : state)
    if (!rig.fixture.run([&](hal::gpu::CommandEncoder& encoder) {
          pass.record_iteration(encoder, rig.fixture.map(), iteration);
        }))
      state.SkipWithError("the GPU did not finish");
}
BENCHMARK(BM_DenoisingIteration320x180)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The indirect pass and the four iterations in one submission, as a frame records them.
void BM_IndirectAndDenoising320x180(benchmark::State& state) {
  Rig rig;
  auto marcher = rig.gpu.context().get<RayMarcher>();
  IndirectLightingResources indirect(rig.gpu.device(), rig.gpu.queue(), rig.fixture.map(),
                                     rig.fixture.properties_buffer(), marcher->bind_group_layout());
  DenoisingResources pass(rig.gpu.device(), rig.gpu.queue(), rig.fixture.map(), rig.fixture.properties_buffer());
  auto record = [&](hal::gpu::CommandEncoder& encoder) {
    indirect.record(encoder, marcher->bind_group(), rig.fixture.map());
    pass.record(encoder, rig.fixture.map());
  };
  if (!rig.fixture.run(record)) state.SkipWithError("the GPU did not finish");
  for (auto _ : state)
    if (!rig.fixture.run(record)) state.SkipWithError("the GPU did not finish");
  state.counters["rays/s"] = benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndirectAndDenoising320x180)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::pass::ray_marched
