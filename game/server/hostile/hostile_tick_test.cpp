// Heavy but valid load from peers that play by the wire's rules: what they may ask of the server's generation and
// world store is bounded per player, so the server stays within its memory and the host can still edit. Each row
// runs against its own hosted flat world beside a sound player and prints its figure.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/log.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/hostile/hostile_peers.h"
#include "game/server/settings/server_settings.h"

namespace server::hostile {
namespace {

using network::bots::testing::HostedServer;

// Keys of one player, the chunk streamer's own (at most one batch of chunks a tick) and a batch in flight.
constexpr std::size_t kMostGenerationKeys = generation_manager::GenerationQueue::kMaxWantedPerPlayer + 64;

// A world, its sound player settled beside it, and the row's attack; checks that the sound player still edits.
class HeavyLoad {
 public:
  explicit HeavyLoad(std::function<void(ServerSettingsState&)> configure = {})
      : server_(generation_manager::TerrainGenerator::Flat{}, std::move(configure)) {}

  void run(const char* name, const std::function<void(Attack&)>& attack) {
    const auto port = server_.port();
    ASSERT_TRUE(port.has_value());
    auto bot = network::bots::BotClient::connect(*port);
    ASSERT_TRUE(bot.has_value()) << bot.error().text;
    ASSERT_TRUE(bot->join(20s).has_value());
    SoundPlayer player(std::move(bot).value());
    Attack settle(server_, *port, player);
    ASSERT_TRUE(settle.play_until([&] { return player.updates_received() >= 2; }, 30s));

    const std::size_t peak_before = peak_resident_bytes();
    const auto started = Clock::now();
    server_.restart_recording();
    player.restart();
    Attack run(server_, *port, player);
    attack(run);

    const std::uint64_t edits_before = player.counts().edits_sent;
    const std::uint64_t updates_before = player.updates_received();
    EXPECT_TRUE(run.play_until(
        [&] {
          return player.counts().edits_acknowledged > edits_before &&
                 player.counts().edits_acknowledged == player.counts().edits_sent &&
                 player.updates_received() > updates_before;
        },
        5s))
        << "the sound player's edit was not applied";
    EXPECT_TRUE(player.connected()) << player.lost();
    for (auto& peer : run.peers()) EXPECT_FALSE(peer->closed());
    const std::vector<double> periods = server_.period_ms();
    std::printf("  %-22s %5.2f s, longest tick period %6.1f ms, p99 tick %5.1f ms, peak growth %4zu MiB, most "
                "generation keys %zu, store %.1f MiB\n",
                name, std::chrono::duration<double>(Clock::now() - started).count(),
                periods.empty() ? 0.0 : *std::max_element(periods.begin(), periods.end()),
                network::bots::testing::percentile(server_.tick_ms(), 0.99),
                (peak_resident_bytes() - peak_before) >> 20, server_.most_generation_keys(),
                static_cast<double>(server_.stored_bytes()) / (1 << 20));
    for (auto& peer : run.peers()) peer->close();
    run.play_for(100ms);
  }

  HostedServer& server() { return server_; }

 private:
  HostedServer server_;
};

entity::player::notify::UpdatePlayer claim_at(const glm::ivec3& position) {
  entity::player::notify::UpdatePlayer m;
  m.transform.position = position;
  return m;
}

// Level-`level` cells around the spawn point, a different 4 x 4 x 4 group on each call `n`, all within the reach
// the region loader answers.
::chunk::RegionSet fresh_cells(std::uint8_t level, int n) {
  const int reach = level == 8 ? 12 : level == 9 ? 8 : 4;  // in groups of four cells: 12 KiB voxels or so
  const int side = 2 * reach / 4;
  ::chunk::RegionSet set;
  set.masks.insert_or_assign({(n % side) * 4 - reach, ((n / side) % side) * 4 - reach, ((n / side / side) % side) * 4 - reach},
                             ~std::uint64_t{0});
  return set;
}

// One peer asks every tick for level-8, 9 and 10 regions it has not asked for before, all within reach: the regions
// it asked for earlier and no longer does leave the generation queue, which stays within one player's share.
TEST(HostileTick, FreshRegionRequestsEveryTickKeepTheGenerationQueueBounded) {
  HeavyLoad load;
  load.run("fresh_region_requests", [&](Attack& run) {
    RawPeer& peer = run.join();
    int n = 0;
    run.play_for(3s, [&] {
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
  constexpr double kSeconds = 6.0;
  // A small store: held to their bounds the runners store next to nothing in these seconds (the chunks they may
  // modify stay loaded around them); let run and build freely they fill this in about as long (8.5 MiB seen).
  constexpr std::uint64_t kStoreRoom = std::uint64_t{6} << 20;
  HeavyLoad load([](ServerSettingsState& settings) { settings.max_store_bytes = kStoreRoom; });
  load.run("running_builders", [&](Attack& run) {
    std::vector<RawPeer*> runners;
    for (int i = 0; i < kRunners; ++i) runners.push_back(&run.join());
    const glm::ivec3 spawn(2 * 256, 240 * 256, 2 * 256);
    std::vector<glm::ivec3> claimed(kRunners, spawn);
    int tick = 0;
    run.play_for(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)), [&] {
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
  EXPECT_LT(load.server().stored_bytes(), kStoreRoom) << "the world store filled up";
}

}  // namespace
}  // namespace server::hostile
