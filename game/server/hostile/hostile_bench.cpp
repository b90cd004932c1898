// How far the process's resident memory comes back after peers that never read are dropped: the hostile run's row
// of 29 such peers asking every tick for the largest answers of the built-in world (chunks around the spawn point,
// level-8 regions), beside a sound player. The baseline is taken once the world around the sound player is loaded;
// resident memory is then read 2 s and 60 s after the last peer was dropped. Reported in MiB above the baseline:
// the peak growth and both readings, with the ticks a second and the tick's p99 during the attack. And the same
// readings after reading players that asked as much leave in the ordinary way.
//
//   taskset -c 0-4 ./build/game/server/hostile/server_hostile_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/log.h"
#include "game/lab/builtin_model.h"
#include "game/server/hostile/hostile_peers.h"
#include "game/server/settings/server_settings.h"

namespace server::hostile {
namespace {

double mib_above(std::size_t bytes, std::size_t base) {
  return (static_cast<double>(bytes) - static_cast<double>(base)) / (1 << 20);
}

void BM_PeersThatNeverReadDropped(benchmark::State& state) {
  const char* asked = std::getenv(logging::filter_variable);
  auto filter = logging::Filter::parse(asked != nullptr ? asked : "warn");
  logging::set_filter(filter ? *filter : *logging::Filter::parse("warn"));
  const int peers_count = static_cast<int>(state.range(0));
  double baseline = 0, peak = 0, after_2s = 0, after_60s = 0, ticks_a_second = 0, tick_p99 = 0;
  for (auto _ : state) {
    network::bots::testing::HostedServer server(
        generation_manager::TerrainGenerator(lab::load_builtin_model()), [&](ServerSettingsState& settings) {
          settings.max_players = 64;
          settings.max_players_per_address = 64;
        });
    const auto port = server.port();
    if (!port) return state.SkipWithError("the server did not listen");
    auto bot = network::bots::BotClient::connect(*port);
    if (!bot || !bot->join(std::chrono::seconds(20))) return state.SkipWithError("the sound player did not join");
    SoundPlayer player(std::move(bot).value());
    Attack settle(server, *port, player);
    if (!settle.play_until([&] { return player.updates_received() >= 2 && player.holds_its_chunks(); }, 60s))
      return state.SkipWithError("the world around the sound player did not load");

    const std::size_t resident_before = resident_bytes();
    const std::size_t peak_before = peak_resident_bytes();
    server.restart_recording();
    const auto started = Clock::now();
    Attack run(server, *port, player);
    const bool dropped = run.ask_until_dropped(run.connect_never_reading(peers_count), 20s);
    if (!dropped) return state.SkipWithError("a peer that never reads is still connected");
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ticks_a_second = static_cast<double>(server.period_ms().size()) / seconds;
    tick_p99 = network::bots::testing::percentile(server.tick_ms(), 0.99);
    run.play_for(2s);
    after_2s = mib_above(resident_bytes(), resident_before);
    run.play_for(58s);
    after_60s = mib_above(resident_bytes(), resident_before);
    peak = mib_above(peak_resident_bytes(), peak_before);
    baseline = static_cast<double>(resident_before) / (1 << 20);
    state.SetIterationTime(seconds);
  }
  state.counters["baseline_MiB"] = baseline;
  state.counters["peak_growth_MiB"] = peak;
  state.counters["after_2s_MiB"] = after_2s;
  state.counters["after_60s_MiB"] = after_60s;
  state.counters["ticks_per_s"] = ticks_a_second;
  state.counters["tick_p99_ms"] = tick_p99;
}
BENCHMARK(BM_PeersThatNeverReadDropped)->Arg(29)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same for players that read and leave in the ordinary way: as many peers join, ask every tick for every chunk
// around the spawn point and the level-8 regions for 10 s, reading all they are sent, and then close their
// connections. Nothing is dropped, so only the server's asking after players leave hands the memory back.
void BM_ReadingPeersLeave(benchmark::State& state) {
  const char* asked = std::getenv(logging::filter_variable);
  auto filter = logging::Filter::parse(asked != nullptr ? asked : "warn");
  logging::set_filter(filter ? *filter : *logging::Filter::parse("warn"));
  const int peers_count = static_cast<int>(state.range(0));
  double baseline = 0, peak = 0, after_2s = 0, after_60s = 0;
  for (auto _ : state) {
    network::bots::testing::HostedServer server(
        generation_manager::TerrainGenerator(lab::load_builtin_model()), [&](ServerSettingsState& settings) {
          settings.max_players = 64;
          settings.max_players_per_address = 64;
        });
    const auto port = server.port();
    if (!port) return state.SkipWithError("the server did not listen");
    auto bot = network::bots::BotClient::connect(*port);
    if (!bot || !bot->join(std::chrono::seconds(20))) return state.SkipWithError("the sound player did not join");
    SoundPlayer player(std::move(bot).value());
    Attack settle(server, *port, player);
    if (!settle.play_until([&] { return player.updates_received() >= 2 && player.holds_its_chunks(); }, 60s))
      return state.SkipWithError("the world around the sound player did not load");

    const std::size_t resident_before = resident_bytes();
    const std::size_t peak_before = peak_resident_bytes();
    Attack run(server, *port, player);
    std::vector<RawPeer*> peers;
    for (int i = 0; i < peers_count; ++i) peers.push_back(&run.join());
    const Bytes chunks = frame_of(network::chunk::on::RequestChunks{spawn_chunks()});
    const Bytes regions = frame_of(::chunk::on::RequestRegions{8, level8_cells()});
    const auto started = Clock::now();
    run.play_for(10s, [&] {
      for (RawPeer* peer : peers) {
        peer->send(chunks);
        peer->send(regions);
      }
    });
    for (RawPeer* peer : peers) peer->close();
    run.play_for(2s);
    after_2s = mib_above(resident_bytes(), resident_before);
    run.play_for(58s);
    after_60s = mib_above(resident_bytes(), resident_before);
    peak = mib_above(peak_resident_bytes(), peak_before);
    baseline = static_cast<double>(resident_before) / (1 << 20);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
  state.counters["baseline_MiB"] = baseline;
  state.counters["peak_growth_MiB"] = peak;
  state.counters["after_2s_MiB"] = after_2s;
  state.counters["after_60s_MiB"] = after_60s;
}
BENCHMARK(BM_ReadingPeersLeave)->Arg(28)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace server::hostile
