// Heavy but valid load from peers that play by the wire's rules: what they may ask of the server's generation and
// world store is bounded per player, what they may have answered in a tick is bounded over all players, and what
// waits to be sent to peers that do not read is bounded over all peers, so the server stays within its memory and
// its tick, and the host can still edit. Each row runs against its own hosted world (flat, or the built-in one for
// large answers) beside a sound player and prints its figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/sanitizers.h"
#include "game/lab/builtin_model.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/hostile/hostile_peers.h"
#include "game/server/server.h"
#include "game/server/settings/server_settings.h"

namespace server::hostile {
namespace {

using network::bots::testing::HostedServer;

// Keys of one player, the chunk streamer's own (at most one batch of chunks a tick) and a batch in flight.
constexpr std::size_t kMostGenerationKeys = generation_manager::GenerationQueue::kMaxWantedPerPlayer + 64;
// The rows go by the server's ticks and wait for what they check, never for a stretch of wall time; these bound
// how long that may take, generously, so that a server that stops fails the row instead of hanging it.
constexpr auto kTicksLimit = 120s;
constexpr auto kWaitLimit = 60s;
// How soon after a row the sound player's edit is applied: 5 s of the server's 25 ms ticks.
constexpr std::size_t kEditTicks = 200;
static_assert(server::kServerTickInterval == timing::Duration::from_millis(25));

// A world, its sound player settled beside it, and the row's attack; checks that the sound player still edits.
class HeavyLoad {
 public:
  explicit HeavyLoad(std::function<void(ServerSettingsState&)> configure = {},
                     generation_manager::TerrainGenerator generator = generation_manager::TerrainGenerator::Flat{})
      : server_(std::move(generator), std::move(configure)) {}

  // `peers_kept`: the row's peers stay connected (else the row checks their fate itself).
  void run(const char* name, const std::function<void(Attack&)>& attack, bool peers_kept = true) {
    const auto port = server_.port();
    ASSERT_TRUE(port.has_value());
    auto bot = network::bots::BotClient::connect(*port);
    ASSERT_TRUE(bot.has_value()) << bot.error().text;
    ASSERT_TRUE(bot->join(20s).has_value());
    SoundPlayer player(std::move(bot).value());
    Attack settle(server_, *port, player);
    // Settled once the world around the sound player is loaded, so the row's memory figures measure the row alone:
    // its peak is restarted from what the process holds once it gave back what its allocator kept free (from loading
    // the world, from earlier rows), which the row would otherwise fill again unseen.
    ASSERT_TRUE(settle.play_until([&] { return player.updates_received() >= 2 && player.holds_its_chunks(); }, 60s));
    base::give_back_free_memory();
    settle.play_for(4 * base::kIdleLookPeriod);  // the threads that look when idle give theirs back
    const std::size_t peak_before = restart_peak_resident();
    const auto started = Clock::now();
    server_.restart_recording();
    player.restart();
    Attack run(server_, *port, player);
    attack(run);

    // Its edit applied within kEditTicks of the server's: counted in ticks, so that a busy machine's slow ticks do
    // not fail it, and waited for in wall time only to bound a server that stopped.
    const std::uint64_t edits_before = player.counts().edits_sent;
    const std::uint64_t updates_before = player.updates_received();
    const std::size_t ticks_before = run.ticks();
    std::size_t edit_ticks = 0;
    EXPECT_TRUE(run.play_until(
        [&] {
          edit_ticks = run.ticks() - ticks_before;
          return player.counts().edits_acknowledged > edits_before &&
                 player.counts().edits_acknowledged == player.counts().edits_sent &&
                 player.updates_received() > updates_before;
        },
        kWaitLimit))
        << "the sound player's edit was not applied: " << player.counts().edits_acknowledged << " of "
        << player.counts().edits_sent << " edits acknowledged, " << player.updates_received() - updates_before
        << " updates since the row, in " << edit_ticks << " ticks";
    EXPECT_LE(edit_ticks, kEditTicks) << "the sound player's edit was applied " << edit_ticks << " ticks after the row";
    EXPECT_TRUE(player.connected()) << player.lost();
    if (peers_kept) {
      for (auto& peer : run.peers()) EXPECT_FALSE(peer->closed());
    }
    const std::vector<double> periods = server_.period_ms();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    peak_growth_ = peak_growth_since(peak_before);
    const storage::StoreSize store = server_.store_size();
    std::printf("  %-22s %5.2f s, %4.1f ticks a second, longest tick period %6.1f ms, p99 tick %5.1f ms, p99 tick "
                "period %5.1f ms, peak growth %4zu MiB, most generation keys %zu, store %.1f MiB in use (%.1f MiB "
                "long, %.1f MiB resident), edit applied in %zu ticks\n",
                name, seconds, static_cast<double>(periods.size()) / seconds,
                periods.empty() ? 0.0 : *std::max_element(periods.begin(), periods.end()),
                network::bots::testing::percentile(server_.tick_ms(), 0.99),
                network::bots::testing::percentile(periods, 0.99), peak_growth_ >> 20,
                server_.most_generation_keys(), static_cast<double>(store.in_use) / (1 << 20),
                static_cast<double>(store.length) / (1 << 20), static_cast<double>(store.resident) / (1 << 20),
                edit_ticks);
    for (auto& peer : run.peers()) peer->close();
    run.play_for(100ms);
  }

  HostedServer& server() { return server_; }
  std::size_t peak_growth() const { return peak_growth_; }

 private:
  HostedServer server_;
  std::size_t peak_growth_ = 0;
};

// Many players from one machine: these rows join more than one address may.
void many_players(ServerSettingsState& settings) {
  settings.max_players = 64;
  settings.max_players_per_address = 64;
}

entity::player::notify::UpdatePlayer claim_at(const glm::ivec3& position) {
  entity::player::notify::UpdatePlayer m;
  m.transform.position = position;
  return m;
}

// One peer asks every tick for level-8, 9 and 10 regions it has not asked for before, all within reach: the regions
// it asked for earlier and no longer does leave the generation queue, which stays within one player's share.
TEST(HostileTick, FreshRegionRequestsEveryTickKeepTheGenerationQueueBounded) {
  HeavyLoad load;
  load.run("fresh_region_requests", [&](Attack& run) {
    RawPeer& peer = run.join();
    int n = 0;
    run.play_ticks(120, kTicksLimit, [&] {
      ++n;
      for (std::uint8_t level : {std::uint8_t{8}, std::uint8_t{9}, std::uint8_t{10}})
        peer.send(frame_of(::chunk::on::RequestRegions{level, fresh_cells(level, n)}));
    });
    EXPECT_GT(peer.count(index_of<::chunk::on::RegionsLoaded>), 0u);
  });
  EXPECT_LE(load.server().most_generation_keys(), kMostGenerationKeys);
}

// Peers that claim to run 128 voxels a tick and place four volumes a tick where they claim to be: each covers at
// most its movement allowance and modifies at most its budget of new chunks, so the store all players share keeps
// room and the host's edits still apply.
TEST(HostileTick, RunningBuildersLeaveTheHostAbleToEdit) {
  constexpr int kRunners = 4;
  constexpr std::size_t kTicks = 240;  // six seconds of a server on time
  // A small store: held to their bounds the runners store next to nothing in these ticks (the chunks they may
  // modify stay loaded around them: 0.5 MiB in use, most of it the store's header pages); let run and build freely
  // they fill this in about as many (5.6 MiB in use seen with no bound on the store).
  constexpr std::uint64_t kStoreRoom = std::uint64_t{3} << 20;
  HeavyLoad load([](ServerSettingsState& settings) { settings.max_store_bytes = kStoreRoom; });
  load.run("running_builders", [&](Attack& run) {
    std::vector<RawPeer*> runners;
    for (int i = 0; i < kRunners; ++i) runners.push_back(&run.join());
    const glm::ivec3 spawn(2 * 256, 240 * 256, 2 * 256);
    std::vector<glm::ivec3> claimed(kRunners, spawn);
    int tick = 0;
    // A tick at a time, so that a slow machine, which runs fewer ticks in the same seconds, runs them as far.
    run.play_ticks(kTicks, kTicksLimit, [&] {
      ++tick;
      for (int i = 0; i < kRunners; ++i) {
        // Each along its own direction, at 128 voxels a tick; it places two volumes where it claims to be and two
        // where the server's bound may have let it get to (6 voxels a tick).
        const glm::ivec3 direction = i % 2 == 0 ? glm::ivec3(i < 2 ? 1 : -1, 0, 0) : glm::ivec3(0, 0, i < 2 ? 1 : -1);
        claimed[i] += direction * (128 * 256);
        const glm::ivec3 far = claimed[i] >> 8;
        const glm::ivec3 near = (spawn >> 8) + direction * (6 * tick);
        runners[i]->send(frame_of(claim_at(claimed[i])));
        for (int k = 0; k < 4; ++k) {
          const glm::ivec3 at = k < 2 ? far : near;
          runners[i]->send(frame_of(entity::player::notify::PlayerPlaceVolume{
              {at.x - 40 + 40 * (k % 2), -8 + 180 * (k % 2), at.z - 20}, static_cast<std::uint32_t>(k)}));
        }
      }
    });
  });
  EXPECT_LT(load.server().store_in_use(), kStoreRoom) << "the world store filled up";
}

// What may stay resident once the peers that never read are gone, over what the process held (its free memory given
// back) before they came: the chunks their requests loaded, which stay within the sound player's keep range (80 to
// 105 of them, about 8 MiB, 5 of it their trees, seen alike on an idle machine and on two oversubscribed cores). With
// the peers dropped and what they held not handed back, 28 to 100 MiB stayed. While the memory goes back, resident
// bytes pass through everything between the two: the row waits for them to come under the bound. Checked only with
// the process allocator, which gives back what they held (a sanitizer's allocator quarantines freed memory instead);
// 0 where unchecked.
#ifdef BRICKRAY_HAS_ALLOCATOR
constexpr std::size_t kResidentBackBound = base::kSanitized ? 0 : std::size_t{16} << 20;
#else
constexpr std::size_t kResidentBackBound = 0;
#endif

// 29 peers that never read ask every tick for the largest answers (the chunks around the spawn point and level-8
// regions) of the built-in world: what waits for them is held to the server's bound over all peers, they are
// dropped (furthest behind first, or once they took nothing for seconds), and the memory they held goes back.
TEST(HostileTick, PeersThatNeverReadAreDroppedWithinTheServersBound) {
  constexpr int kPeers = 29;
  logging::Capture log;
  HeavyLoad load(many_players, generation_manager::TerrainGenerator(lab::load_builtin_model()));
  std::size_t resident_before = 0, resident_after = 0;
  double seconds_to_give_back = 0.0;
  load.run(
      "never_reading_askers",
      [&](Attack& run) {
        // Measured from what the process holds, not from what its allocator kept free of the world's loading: the
        // threads that look when idle give theirs back within a few looks (a late one only raises the baseline).
        base::give_back_free_memory();
        run.play_for(4 * base::kIdleLookPeriod);
        resident_before = base::resident_bytes();
        EXPECT_TRUE(run.ask_until_dropped(run.connect_never_reading(kPeers), kWaitLimit))
            << "a peer that never reads is still connected";
        // Gone, and what they held handed back: waited for (a busy machine's threads look for the process's ask
        // later), and the time it took printed beside the figures.
        const auto dropped = Clock::now();
        run.play_until(
            [&] {
              resident_after = base::resident_bytes();
              return kResidentBackBound == 0 || resident_after < resident_before + kResidentBackBound;
            },
            kWaitLimit);
        seconds_to_give_back = std::chrono::duration<double>(Clock::now() - dropped).count();
      },
      /*peers_kept=*/false);
  std::size_t overflows = 0, stalls = 0;
  for (const auto& line : log.lines()) {
    if (!line.message.starts_with("Player disconnected.")) continue;
    if (line.message.find("send buffer overflow") != std::string::npos) ++overflows;
    if (line.message.find("The peer read nothing") != std::string::npos) ++stalls;
  }
  std::printf("  never_reading_askers: %zu dropped past the bound over all peers, %zu for reading nothing; resident "
              "%zu MiB before, %zu MiB %.1f s after they were dropped\n",
              overflows, stalls, resident_before >> 20, resident_after >> 20, seconds_to_give_back);
  EXPECT_EQ(overflows + stalls, static_cast<std::size_t>(kPeers));
  // Held to the bound, the buffers stay far below what these peers asked for (gigabytes, unbounded); the rest of
  // the growth is the answers and trees built for them.
  EXPECT_LT(load.peak_growth(), (std::size_t{384} << 20) * (base::kSanitized ? 2 : 1));
  if (kResidentBackBound != 0) {
    EXPECT_LT(resident_after, resident_before + kResidentBackBound)
        << "resident " << (resident_before >> 20) << " MiB before, " << (resident_after >> 20) << " MiB "
        << seconds_to_give_back << " s after they were dropped";
  }
}

// 28 reading peers each ask every tick for every chunk around the spawn point of the built-in world: the answers
// of a tick are budgeted over all of them and shared, so the server keeps its tick and every peer is answered.
TEST(HostileTick, ReadingPeersAskingEveryTickForEveryChunkAroundSpawnShareTheTicksAnswers) {
  constexpr int kPeers = 28;
  HeavyLoad load(many_players, generation_manager::TerrainGenerator(lab::load_builtin_model()));
  load.run("every_chunk_every_tick", [&](Attack& run) {
    const Bytes chunks = frame_of(network::chunk::on::RequestChunks{spawn_chunks()});
    std::vector<RawPeer*> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(&run.join());
    run.play_ticks(200, kTicksLimit, [&] {
      for (RawPeer* peer : peers) peer->send(chunks);
    });
    using network::chunk::on::ChunksResponse;
    std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max(), most = 0;
    for (RawPeer* peer : peers) {
      fewest = std::min(fewest, peer->count(index_of<ChunksResponse>));
      most = std::max(most, peer->count(index_of<ChunksResponse>));
    }
    std::printf("  every_chunk_every_tick: answers a peer %llu to %llu\n", static_cast<unsigned long long>(fewest),
                static_cast<unsigned long long>(most));
    EXPECT_GT(fewest, 0u);
    EXPECT_LE(most, 2 * fewest + 2) << "the answers were not shared";
  });
}

}  // namespace
}  // namespace server::hostile
