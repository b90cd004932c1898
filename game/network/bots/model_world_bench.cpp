// A world made from a voxel model file as a player meets it, hosted on a real server thread with the game's worker
// pool, and one bot that joins where players spawn and asks for its chunks as the game's client does. Two maps, y up:
// the 68 MB map of full columns at scale x32 (the spawn point at its corner, inside its ground, so part of the
// sphere is solid model), and the 2 MiB map of solid columns at the menu's default scale x1 (the spawn point above
// its corner, the map's 512 x 64 x 512 voxels of ground within the sphere). Reported: the time from its first
// request until every chunk of its provoking sphere has arrived (each one copied out of the model on the workers),
// and how many there were.
//
//   taskset -c 0-5 ./build/game/network/bots/network_bots_bench --benchmark_filter=ModelWorld
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "game/generation/model/gvox_map_loader.h"
#include "game/generation/model/model_fixtures.h"
#include "game/network/bots/bot_client.h"
#include "game/entity/player.h"
#include "game/network/bots/hosted_server_test_support.h"

namespace network::bots::testing {
namespace {

using namespace std::chrono_literals;

using generation::map::GvoxMapLoader;

const GvoxMapLoader& full_columns_x32() {
  static const GvoxMapLoader loader = *GvoxMapLoader::create(
      generation::map::ModelFormat::voxlap, generation::map::fixtures::full_column_vxl(), true, 5);
  return loader;
}

const GvoxMapLoader& solid_columns_x1() {
  static const GvoxMapLoader loader = *GvoxMapLoader::create(
      generation::map::ModelFormat::voxlap, generation::map::fixtures::solid_column_vxl(), true, 0);
  return loader;
}

void BM_ModelWorldFillsTheProvokingSphere(benchmark::State& state, const GvoxMapLoader& (*map)()) {
  logging::set_filter(*logging::Filter::parse("warn"));
  const GvoxMapLoader& loader = map();
  std::size_t chunks = 0;
  for (auto _ : state) {
    HostedServer server{generation_manager::TerrainGenerator(loader)};
    const auto port = server.port();
    if (!port) {
      state.SkipWithError("the server did not start");
      return;
    }
    auto bot = BotClient::connect(*port);
    if (!bot || !bot->join(20s)) {
      state.SkipWithError("the bot was not admitted");
      return;
    }
    // Where the server spawns a player: at the map's corner, inside its ground.
    (void)bot->send_move({entity::player::kSpawnPosition, {}}, {});
    while (!bot->provoking_radius()) {
      (void)bot->flush();
      (void)bot->pump();
      std::this_thread::sleep_for(1ms);
    }
    const std::size_t wanted = ::chunk::regions_in_radius(*bot->provoking_radius()).first.cell_count();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 600s;
    while (bot->held_chunks().cell_count() < wanted && std::chrono::steady_clock::now() < deadline) {
      if (!bot->request_missing_chunks() || !bot->flush() || !bot->pump()) break;
      std::this_thread::sleep_for(1ms);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    chunks = bot->held_chunks().cell_count();
    if (chunks < wanted) state.SkipWithError("not every chunk arrived");
    state.SetIterationTime(took.count());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK_CAPTURE(BM_ModelWorldFillsTheProvokingSphere, FullColumnsX32, full_columns_x32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ModelWorldFillsTheProvokingSphere, SolidColumnsX1, solid_columns_x1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace network::bots::testing
