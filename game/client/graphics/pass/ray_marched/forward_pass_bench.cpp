// The depth prepass and the primary pass at 320 x 180 on lavapipe over a rolling floor that every ray meets, with
// all of lavapipe's threads (argument 0) and with 2: a frame with the prepass, with both passes, and the same frame
// without either (the frame's updates, uploads and submission), each submitted and waited for. rays/s counts the
// prepass's rays (one per 2 x 2 pixels) and then the primary's (one per pixel). The second argument is the depth
// coverage: 0 a small one (the prepass gives up within the first cells, the primary marches most of the way),
// 1 an unbounded one (the prepass reaches the surface, the primary starts next to it).
#include <cmath>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "game/client/graphics/pass/ray_marched/testing/ray_marched_scene.h"
#include "game/voxel/testing/trees.h"

namespace graphics::pass::ray_marched {
namespace {

void run(benchmark::State& state, bool prepass, bool primary) {
  const auto threads = state.range(0);
  if (threads > 0) {
    setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  } else {
    unsetenv("LP_NUM_THREADS");
  }
  testing::RayMarchedScene scene(320, 180);
  scene.set_world(voxel::testkit::tree_from([](int x, int y, int z) {
    const float height = 64.0f + 12.0f * std::sin(x / 17.0f) * std::cos(z / 23.0f);
    return static_cast<float>(y) < height ? 0x8000'0FFFu : 0u;
  }));
  scene.set_view(0.004f);
  scene.properties.camera_position_max_unit_depth.w = state.range(1) == 0 ? 0.01f : 1e30f;
  scene.render(prepass, primary);
  for (auto _ : state) scene.render(prepass, primary);
  const double rays = (prepass ? 160.0 * 90.0 : 0.0) + (primary ? 320.0 * 180.0 : 0.0);
  if (rays > 0)
    state.counters["rays/s"] =
        benchmark::Counter(rays * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  unsetenv("LP_NUM_THREADS");
}

void BM_DepthPrepassFrame320x180(benchmark::State& state) { run(state, true, false); }
void BM_ForwardFrame320x180(benchmark::State& state) { run(state, true, true); }
void BM_EmptyFrame320x180(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_DepthPrepassFrame320x180)->ArgsProduct({{0, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForwardFrame320x180)->ArgsProduct({{0, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyFrame320x180)->ArgsProduct({{0, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::pass::ray_marched
