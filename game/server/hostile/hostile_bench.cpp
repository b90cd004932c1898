// How far the process's resident memory comes back after peers that never read are dropped: the hostile run's row
// of 29 such peers asking every tick for the largest answers of the built-in world (chunks around the spawn point,
// level-8 regions), beside a sound player. The baseline is taken once the world around the sound player is loaded;
// resident memory is then read 2 s and 60 s after the last peer was dropped. Reported in MiB above the baseline:
// the peak growth and both readings, with the ticks a second and the tick's p99 during the attack.
//
// How long a newcomer waits for 8 fresh regions while 28 players ask every tick for fresh regions of their own: on a
// flat world, a joined peer asks every tick for the 8 it still lacks (a 2 x 2 x 2 block of level-9 regions just
// beyond those the flood asks for, which nobody else wants), before the flood, during it (once it has filled the
// generation queue) and after the flooding players left, each time a block not asked for before. Reported in
// seconds and in server ticks, with how many of the 8 came during the flood (its wait is cut at 20 s).
//
//   taskset -c 0-4 ./build/game/server/hostile/server_hostile_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/result.h"
#include "game/lab/builtin_model.h"
#include "game/network/bots/bench_support.h"
#include "game/server/hostile/hostile_peers.h"
#include "game/server/settings/server_settings.h"

namespace server::hostile {
namespace {

// Lets every player of a row in: they all come from loopback, one address.
void open_to_the_rows_players(ServerSettingsState& settings) {
  settings.max_players = 64;
  settings.max_players_per_address = 64;
}

// The sound player joined to the server on `port` and holding its chunks, the world around it loaded; what went
// wrong otherwise.
base::Result<SoundPlayer, const char*> settled_sound_player(network::bots::testing::HostedServer& server,
                                                            std::uint16_t port) {
  auto bot = network::bots::BotClient::connect(port);
  if (!bot || !bot->join(std::chrono::seconds(20))) return base::Err("the sound player did not join");
  SoundPlayer player(std::move(bot).value());
  Attack settle(server, port, player);
  if (!settle.play_until([&] { return player.updates_received() >= 2 && player.holds_its_chunks(); }, 60s))
    return base::Err("the world around the sound player did not load");
  return player;
}

double mib_above(std::size_t bytes, std::size_t base) {
  return (static_cast<double>(bytes) - static_cast<double>(base)) / (1 << 20);
}

void BM_PeersThatNeverReadDropped(benchmark::State& state) {
  network::bots::testing::log_warnings_unless_asked();
  const int peers_count = static_cast<int>(state.range(0));
  double baseline = 0, peak = 0, after_2s = 0, after_60s = 0, ticks_a_second = 0, tick_p99 = 0;
  for (auto _ : state) {
    network::bots::testing::HostedServer server(generation_manager::TerrainGenerator(lab::load_builtin_model()),
                                                open_to_the_rows_players);
    const auto port = server.port();
    if (!port) return state.SkipWithError("the server did not listen");
    auto settled = settled_sound_player(server, *port);
    if (!settled) return state.SkipWithError(settled.error());
    SoundPlayer& player = *settled;

    const std::size_t resident_before = restart_peak_resident();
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
    peak = mib_above(peak_resident_bytes(), resident_before);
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

// The block of level-9 cells the newcomer asks for the `n`th time (from 0), within reach: beyond the flood's level-9
// cells (those within eight of the origin's); the one asked for during the flood (n = 1, 5,118 voxels away and more)
// is farther than any region the flood asks for.
std::vector<::chunk::RegionKey> newcomer_block(int n) {
  std::vector<::chunk::RegionKey> keys;
  for (int i = 0; i < 8; ++i)
    keys.push_back({(8 + 2 * n + (i & 1)) << 9, ((i >> 1) & 1) << 9, (i >> 2) << 9, 9, {}});
  return keys;
}

void BM_NewcomerRegionsDuringFlood(benchmark::State& state) {
  network::bots::testing::log_warnings_unless_asked();
  const int flooders = static_cast<int>(state.range(0));
  constexpr auto kLimit = std::chrono::seconds(20);
  struct Wait {
    double seconds = 0;
    double ticks = 0;
    int received = 0;
  };
  Wait before, during, after;
  double flood_ticks_a_second = 0;
  for (auto _ : state) {
    network::bots::testing::HostedServer server(generation_manager::TerrainGenerator::Flat{},
                                                open_to_the_rows_players);
    const auto port = server.port();
    if (!port) return state.SkipWithError("the server did not listen");
    auto settled = settled_sound_player(server, *port);
    if (!settled) return state.SkipWithError(settled.error());
    SoundPlayer& player = *settled;
    Attack run(server, *port, player);
    RawPeer& newcomer = run.join();
    std::vector<RawPeer*> flood;
    int n = 0;
    // Every flooding player asks, every tick, for a level-8, a level-9 and a level-10 group of cells it has not
    // asked for before (each player its own).
    auto flood_tick = [&] {
      ++n;
      for (int i = 0; i < static_cast<int>(flood.size()); ++i)
        for (std::uint8_t level : {std::uint8_t{8}, std::uint8_t{9}, std::uint8_t{10}})
          flood[i]->send(frame_of(::chunk::on::RequestRegions{level, fresh_cells(level, n * flooders + i)}));
    };
    // The newcomer asks every tick for what it lacks of `keys`, until it has them all or kLimit passed.
    auto wait_for = [&](const std::vector<::chunk::RegionKey>& keys) {
      const auto started = Clock::now();
      const std::size_t ticks_before = server.period_ms().size();
      auto lacking = [&] {
        ::chunk::RegionSet set;
        for (const auto& key : keys)
          if (!newcomer.was_sent(key)) set.masks.set_chunk({key.x >> 9, key.y >> 9, key.z >> 9}, true);
        return set;
      };
      auto next = Clock::now();
      while (lacking().masks.cell_count() != 0 && Clock::now() - started < kLimit) {
        if (Clock::now() >= next) {
          newcomer.send(frame_of(::chunk::on::RequestRegions{9, lacking()}));
          if (!flood.empty()) flood_tick();
          next += 25ms;
        }
        run.step();
      }
      Wait wait;
      wait.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      wait.ticks = static_cast<double>(server.period_ms().size() - ticks_before);
      wait.received = static_cast<int>(8 - lacking().masks.cell_count());
      return wait;
    };
    before = wait_for(newcomer_block(0));

    for (int i = 0; i < flooders; ++i) flood.push_back(&run.join());
    server.restart_recording();
    const auto flood_started = Clock::now();
    run.play_for(1s, flood_tick);  // the generation queue fills up
    during = wait_for(newcomer_block(1));
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_started).count();
    flood_ticks_a_second = static_cast<double>(server.period_ms().size()) / flood_seconds;

    for (RawPeer* peer : flood) peer->close();
    flood.clear();
    run.play_for(200ms);  // their leaving reaches the server
    after = wait_for(newcomer_block(2));
    state.SetIterationTime(during.seconds);
  }
  state.counters["before_flood_s"] = before.seconds;
  state.counters["before_flood_ticks"] = before.ticks;
  state.counters["during_flood_s"] = during.seconds;
  state.counters["during_flood_ticks"] = during.ticks;
  state.counters["during_flood_received"] = during.received;
  state.counters["after_flood_s"] = after.seconds;
  state.counters["after_flood_ticks"] = after.ticks;
  state.counters["flood_ticks_per_s"] = flood_ticks_a_second;
}
BENCHMARK(BM_NewcomerRegionsDuringFlood)->Arg(28)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same for players that read and leave in the ordinary way: as many peers join, ask every tick for every chunk
// around the spawn point and the level-8 regions for 10 s, reading all they are sent, and then close their
// connections. Nothing is dropped, so only the server's asking after players leave hands the memory back.
void BM_ReadingPeersLeave(benchmark::State& state) {
  network::bots::testing::log_warnings_unless_asked();
  const int peers_count = static_cast<int>(state.range(0));
  double baseline = 0, peak = 0, after_2s = 0, after_60s = 0;
  for (auto _ : state) {
    network::bots::testing::HostedServer server(generation_manager::TerrainGenerator(lab::load_builtin_model()),
                                                open_to_the_rows_players);
    const auto port = server.port();
    if (!port) return state.SkipWithError("the server did not listen");
    auto settled = settled_sound_player(server, *port);
    if (!settled) return state.SkipWithError(settled.error());
    SoundPlayer& player = *settled;

    const std::size_t resident_before = restart_peak_resident();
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
    peak = mib_above(peak_resident_bytes(), resident_before);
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
