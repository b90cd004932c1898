// The world data on lavapipe: the grid rewrite, the Scene's first build of a 5 x 5 x 5 box of terrain chunks (the
// level-0 box at 320 x 180), an idle frame, edited chunks re-uploaded with their rebuilt structures, many chunks
// announced changed in one frame, and one world march per pixel at 320 x 180 through that scene (compare
// BM_GridMarch320x180, the machine's yardstick; run with LP_NUM_THREADS=2 for two cores).
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/ray_marcher/testing/march_kernel.h"
#include "game/client/graphics/scene/scene.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/voxel/testing/trees.h"
#include "graphics_ray_marcher_testing_shaders.h"

namespace graphics::ray_marcher {
namespace {

using graphics::testing::GpuHarness;
using voxel::brick::BrickTree;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;

// Fills the slots once, outside the timed loop, so an iteration measures write_grid_entries alone,
// over three full levels.
void BM_WriteGrid(benchmark::State& state) {
  std::array<std::vector<GridSlot>, kGridLevels> slots;
  for (std::uint32_t l = 0; l < kGridLevels; ++l) {
    slots[l].resize(kGridCellsPerLevel);
    for (std::uint32_t i = 0; i < kGridCellsPerLevel; ++i) {
      // The index unpacks into a cell: x from bits 0-3, y from bits 4-7, z from bit 8 up, so i =
      // 291 gives (3, 2, 1). Cell size doubles per level: 256, 512, 1024. The flag is false for i
      // = 0, 3, 6 and so on, so both kinds of slot are measured.
      slots[l][i] = {glm::ivec3(i & 15, (i >> 4) & 15, i >> 8) * (256 << l), i % 3 != 0, 2048 + i};
    }
  }
  // The three levels share this window. Along an axis it ends at 3840, so the last slot starting
  // inside it is cell 14 on level 0, cell 7 on level 1 (7 * 512 = 3584) and cell 3 on level 2 (3 *
  // 1024 = 3072).
  const world::IAxisAlignedBoundingBox window({0, 0, 0}, {256 * 15, 256 * 15, 256 * 15});
  Grid grid;
  for (auto _ : state) {
    write_grid_entries(grid, {GridLevel{window, slots[0]}, GridLevel{window, slots[1]}, GridLevel{window, slots[2]}});
    // Keeps the compiler from dropping the writes, since nothing else reads the grid.
    benchmark::DoNotOptimize(grid.data());
  }
}
BENCHMARK(BM_WriteGrid)->Unit(benchmark::kMicrosecond);

// Supplies the camera calls BasicScene needs as a template argument. The pose is set once here, so
// no benchmark includes the cost of a moving camera.
struct StandInCamera {
  explicit StandInCamera(framework::ContextHandle)
      : inverse(scene::camera_projection({kWidth, kHeight}, 0.785f).inverse_projection) {
    where.position = glm::ivec3(128, 200, 128) << 8;
  }
  const game::world::Transform& transform() const { return where; }
  const glm::mat4& inverse_projection() const { return inverse; }
  std::uint32_t render_width() const { return kWidth; }
  std::uint32_t render_height() const { return kHeight; }
  game::world::Transform where;
  glm::mat4 inverse;
};

using BenchScene = scene::BasicScene<StandInCamera, RayMarcher>;

// A client side with the real ray marcher, Kestrine's worker pool and 125 terrain chunks around the camera.
struct SceneRig {
  // The order matters: GpuDataContext gets its data context before the scene is installed, and the
  // chunks come last because load() allocates through GpuDataContext.
  SceneRig() {
    pool.add_context(data);
    pool.start(kestrine::WorkerPool::worker_count());
    framework::Context& side = gpu.context();
    side.flush(framework::InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, provider);
    side.flush(framework::InstallSystem::of<BenchScene>());
    for (int x = -2; x <= 2; ++x) {
      for (int y = -2; y <= 2; ++y) {
        // z runs fastest and x slowest, so chunk (x, y, z) sits at 25 * (x + 2) + 5 * (y + 2) + (z
        // + 2). BM_SceneChangedChunks inverts this formula; change both together.
        for (int z = -2; z <= 2; ++z) chunks.push_back(load({x, y, z}));
      }
    }
  }
  // Runs before any member is destroyed, so the scene is uninstalled while the device, the data
  // context and the pool still exist.
  ~SceneRig() { gpu.context().flush(framework::UninstallSystem::of<BenchScene>()); }

  // Submits the terrain write before the ChunkMap learns of the object, so the write is already
  // queued when the scene can first ask for the chunk.
  kestrine::Object load(const glm::ivec3& position) {
    const kestrine::Object object = gpu.context().get<hal::GpuDataContext>()->allocate<BrickTree>(voxel::brick::REGION_EXTENTS);
    write(object);
    gpu.context().get_mut<chunk::ChunkMap>()->load_chunk(position, object, false);
    return object;
  }
  void write(const kestrine::Object& object) {
    kestrine::CommandBuffer buffer("Bench write");
    const kestrine::View<BrickTree> view = object.view<BrickTree>();
    // Declares the whole 256-cube as written, because copy_from replaces the whole tree. The view
    // is captured by value, so the recorded callback holds no reference to a local of write().
    buffer.record("Write terrain",
                  {kestrine::ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox({0, 0, 0}, {256, 256, 256}))},
                  [view](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(terrain()); });
    data.submit(std::move(buffer));
  }
  static const BrickTree& terrain() {
    // Built once, on the first call, and shared by all chunks; a function-local static is
    // initialised safely even when several workers arrive together.
    static const BrickTree tree = voxel::testkit::terrain_chunk();
    return tree;
  }
  void frame() {
    gpu.context().flush(timing::FrameTick{}, FrameUpdate{}, FramePrepare{});
    gpu.device().poll();
  }
  // Frames until every chunk is uploaded (bounded).
  bool settle() {
    // The sleeps alone add up to 20000 * 200 us = 4 s, after which the caller gets false instead
    // of hanging.
    for (int i = 0; i < 20000; ++i) {
      frame();
      // At least five frames run first, so a count of zero seen before the scene has started its
      // work does not pass for finished.
      if (i >= 4 && gpu.context().get<BenchScene>()->pending_generations() == 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  // Members are destroyed in reverse order: the pool goes before the data context it was given,
  // and the GPU harness goes last.
  GpuHarness gpu;
  std::shared_ptr<const intersection_as::IntersectionAsProvider> provider =
      std::make_shared<const intersection_as::IntersectionAsProvider>();
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  std::vector<kestrine::Object> chunks;
};

void BM_SceneFirstBuild(benchmark::State& state) {
  for (auto _ : state) {
    // Building and destroying the rig are left out; the measured time is settle() alone, including
    // its 200 us sleeps between frames.
    state.PauseTiming();
    auto rig = std::make_unique<SceneRig>();
    state.ResumeTiming();
    if (!rig->settle()) state.SkipWithError("the scene did not settle");
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SceneFirstBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SceneIdleFrame(benchmark::State& state) {
  SceneRig rig;
  if (!rig.settle()) state.SkipWithError("the scene did not settle");
  // Sends FrameUpdate alone: with no chunk changed and nothing pending, what remains is the fixed
  // cost of an update.
  for (auto _ : state) rig.gpu.context().flush(FrameUpdate{});
}
BENCHMARK(BM_SceneIdleFrame)->Unit(benchmark::kMicrosecond);

// state.range(0) chunks edited and announced, then one update: their structures rebuilt and uploaded.
void BM_SceneChangedChunks(benchmark::State& state) {
  SceneRig rig;
  if (!rig.settle()) state.SkipWithError("the scene did not settle");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      rig.write(rig.chunks[i]);
      // Recovers the position from the order in which SceneRig loaded the chunks: i = 31 gives (1
      // - 2, 1 - 2, 1 - 2) = (-1, -1, -1). A wrong position would announce a different chunk from
      // the one written.
      const glm::ivec3 position(i / 25 - 2, (i / 5) % 5 - 2, i % 5 - 2);
      rig.gpu.context().flush(chunk::on::ChunkChanged{position});
    }
    rig.gpu.context().flush(FrameUpdate{});
    state.PauseTiming();
    // The rest of the frame still has to run before the next edits, but it is not part of the
    // measured update.
    rig.gpu.context().flush(FramePrepare{});
    rig.gpu.device().poll();
    state.ResumeTiming();
  }
  // The count is multiplied by the iterations and divided by the time: 25 chunks over 10
  // iterations in 2 s give 125 per second.
  state.counters["chunks/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SceneChangedChunks)->Arg(1)->Arg(25)->Arg(125)->Unit(benchmark::kMillisecond)->UseRealTime();

// state.range(0) distinct chunks announced changed in one frame (far edits: none in the box), then one update: the
// scene's own cost per announced chunk, without structures to rebuild.
void BM_SceneAnnouncedChunks(benchmark::State& state) {
  SceneRig rig;
  if (!rig.settle()) state.SkipWithError("the scene did not settle");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // x runs from 100 to 199 and y grows by one per hundred, so positions stay distinct up to i =
    // 9999, which is (199, 99, 0). The loaded box spans only -2 to 2.
    for (int i = 0; i < count; ++i) rig.gpu.context().flush(chunk::on::ChunkChanged{{100 + i % 100, i / 100, 0}});
    rig.gpu.context().flush(FrameUpdate{});
  }
  state.counters["chunks/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SceneAnnouncedChunks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarchFrame320x180(benchmark::State& state) {
  SceneRig rig;
  if (!rig.settle()) state.SkipWithError("the scene did not settle");
  GpuHarness& gpu = rig.gpu;
  struct Inputs {
    glm::vec4 camera;
    glm::uvec4 size;
  } inputs{{128.5f, 200.5f, 128.5f, 0.0f}, {kWidth, kHeight, 0, 0}};
  const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(&inputs, 1)));
  const hal::gpu::Buffer output = gpu.device().create_buffer("Tags", kWidth * kHeight * 4, hal::gpu::kUsageStorage);
  const auto& marcher = *gpu.context().get<RayMarcher>();
  const testing::MarchKernel kernel(gpu.device(), testing::kernels::march_frame_comp, marcher.bind_group_layout());
  // Taken once after settling. No frame runs from here on, so the group stays the current one for
  // all the runs below.
  const hal::gpu::BindGroup world = marcher.bind_group();
  // One group per 8 x 8 pixels, rounded up: 320 gives 40 groups, while 180 gives 23, which cover
  // 184 rows.
  const glm::uvec3 groups{(kWidth + 7) / 8, (kHeight + 7) / 8, 1};
  kernel.run(gpu, world, input, output, groups);  // pipeline warm-up
  // Reads the warm-up's output, so neither the readback nor the counting below is timed.
  const std::vector<std::byte> bytes = gpu.read(output);
  std::size_t hits = 0;
  // A pixel is 4 bytes and counts as a hit when its first or last byte is nonzero.
  for (std::size_t i = 0; i < bytes.size(); i += 4) hits += bytes[i] != std::byte{0} || bytes[i + 3] != std::byte{0};
  for (auto _ : state) kernel.run(gpu, world, input, output, groups);
  state.counters["rays/s"] =
      benchmark::Counter(static_cast<double>(kWidth * kHeight), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hit fraction"] = static_cast<double>(hits) / (kWidth * kHeight);
}
BENCHMARK(BM_MarchFrame320x180)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::ray_marcher
