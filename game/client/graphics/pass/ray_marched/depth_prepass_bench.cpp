// The depth prepass at 320 x 180 on lavapipe over a rolling floor that every ray meets, with all of lavapipe's
// threads (argument 0) and with 2: one frame with the prepass against the same frame without it (the frame's
// updates, uploads and submission), both submitted and waited for.
#include <cmath>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "game/client/graphics/pass/ray_marched/testing/ray_marched_scene.h"
#include "game/voxel/testing/trees.h"

namespace graphics::pass::ray_marched {
namespace {

void run(benchmark::State& state, bool prepass) {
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
  scene.properties.camera_position_max_unit_depth.w = 0.01f;
  scene.render(prepass, false);
  for (auto _ : state) scene.render(prepass, false);
  if (prepass)
    state.counters["rays/s"] =
      benchmark::Counter(160.0 * 90.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  unsetenv("LP_NUM_THREADS");
}

void BM_DepthPrepassFrame320x180(benchmark::State& state) { run(state, true); }
void BM_EmptyFrame320x180(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_DepthPrepassFrame320x180)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyFrame320x180)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::pass::ray_marched
