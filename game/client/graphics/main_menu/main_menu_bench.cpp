// How long reading a large world file holds the menu's thread: the read itself on the caller's thread (what a
// frame would hold if the world were built inside it), beside the longest menu frame while the same read runs on
// the world build's own thread. Two files: a bricktree map slow to read, and the 2 MiB .vxl map whose every column
// is solid from top to bottom (with the menu's default choices: y and z swapped, x1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "framework/context.h"
#include "game/client/graphics/main_menu/main_menu.h"
#include "game/client/graphics/ui_overlay/headless_gui.h"
#include "game/generation/bricktree_map/testing/detailed_map.h"
#include "game/generation/model/model_fixtures.h"

namespace main_menu {
namespace {

using Clock = std::chrono::steady_clock;

// Regions whose 64 cells are all one detailed cell, every brick of it mixed: a few kilobytes of compressed bytes
// that each check decompresses and walks in full.
const WorldSource& detailed_map() {
  static const WorldSource source = [] {
    const std::vector<std::uint8_t> bytes =
        generation::map::testing::detailed_map(36, [](int i) { return chunk::RegionKey{256 * i, 0, 0, 8, {}}; });
    return WorldSource{WorldSource::LoadFile{
        std::string(kFormatBrickTreeMap), std::make_shared<const std::vector<std::uint8_t>>(bytes)}};
  }();
  return source;
}

const WorldSource& solid_column_map() {
  static const WorldSource source{WorldSource::LoadFile{
      std::string(kFormatAceOfSpades),
      std::make_shared<const std::vector<std::uint8_t>>(generation::map::fixtures::solid_column_vxl())}};
  return source;
}

void BM_MapReadOnTheCallersThread(benchmark::State& state, const WorldSource& (*file)()) {
  const WorldSource& source = file();
  for (auto _ : state) {
    auto built = build_generator(source, true, 0);
    if (!built) state.SkipWithError(built.error().c_str());
    benchmark::DoNotOptimize(built);
  }
  state.counters["file_bytes"] = static_cast<double>(source.file()->bytes->size());
}
BENCHMARK_CAPTURE(BM_MapReadOnTheCallersThread, DetailedBricktreeMap, detailed_map)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapReadOnTheCallersThread, SolidColumnVxl, solid_column_map)->Unit(benchmark::kMillisecond);

// The menu from Play until the read ends; the time reported is the longest frame. The world is not hosted: the
// builder drops it once read, so each iteration ends with the menu back.
// Never installed: no world is hosted here.
struct NoJoiner {};
struct NoServerConnected {
  explicit NoServerConnected(framework::PeerHandle) {}
};
struct HeadlessRoles {
  using GameJoiner = NoJoiner;
  using ServerConnected = NoServerConnected;
  using Gui = graphics::ui_overlay::HeadlessOverlay;
  static MenuPanel make_panel(ImGuiContext*, MenuTaskSpawner) { return {}; }
};
using Menu = BasicMainMenu<HeadlessRoles>;

void BM_LongestMenuFrameWhileTheMapIsRead(benchmark::State& state, const WorldSource& (*file)()) {
  const WorldSource& source = file();
  framework::Context context;
  context.flush(framework::InstallSystem::of<Menu>());
  bool press = false;
  context.get_mut<Menu>()->set_panel([&press](MenuPanelAccess& access) {
    access.play_pressed = press;
    press = false;
  });
  context.get_mut<Menu>()->choices_mut().world_source = source;
  context.get_mut<Menu>()->set_world_builder(
      [](const WorldSource& s, bool swap_yz, std::uint32_t scale, base::Progress& progress) -> BuildResult {
        auto built = build_generator(s, swap_yz, scale, progress);
        if (!built) return built;
        return base::Err(std::string("read"));
      });
  const auto frame = [&context] {
    context.flush(framework::EventBatch(framework::ReceiveFromPeers{}, framework::PollTasks{}),
                  graphics::FrameUpdate{}, graphics::FrameOverlay{}, framework::FlushPeers{});
  };
  std::int64_t frames = 0;
  for (auto _ : state) {
    Clock::duration longest{};
    press = true;
    auto start = Clock::now();
    frame();
    longest = Clock::now() - start;
    while (context.get<Menu>()->loading()) {
      start = Clock::now();
      frame();
      longest = std::max(longest, Clock::now() - start);
      ++frames;
    }
    state.SetIterationTime(std::chrono::duration<double>(longest).count());
  }
  state.counters["frames_per_read"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
// A fixed count: the reported time is small beside each iteration's, so the usual minimum time would take minutes.
BENCHMARK_CAPTURE(BM_LongestMenuFrameWhileTheMapIsRead, DetailedBricktreeMap, detailed_map)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongestMenuFrameWhileTheMapIsRead, SolidColumnVxl, solid_column_map)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace main_menu
