// A hosted server (its own thread, a flat world, a loopback listener) against hostile peers, while one sound player
// keeps playing beside them. Each row of the table is one kind of abuse a remote peer can try, and what the server
// must do about it: drop that peer alone, keep it and hold it to its caps, or refuse it past the player limit.
// After every row the server still ticks on time, the sound player still receives its updates and sees its own
// edits applied, and the process's peak resident memory has not grown past kMemoryBound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/sanitizers.h"
#include "game/network/chunk/request_answer.h"
#include "game/network/codec/codec_test_support.h"
#include "game/network/ecs/synchronizer.h"
#include "game/server/hostile/hostile_peers.h"
#include "game/server/region_loader/region_loader.h"
#include "game/server/settings/server_settings.h"

namespace server::hostile {
namespace {

using network::codec::testing::frame_around;
using network::codec::testing::payload_of;

// What the whole run may add to the process's peak resident memory: the world around the players, one peer that
// never reads holding its whole unsent cap (64 MiB), the flood's 31 extra players and the largest answers in
// flight, with room to spare. The allocator keeps freed pages resident, so the peak is what counts. An instrumented
// build holds freed memory back in quarantine (up to 256 MiB) and pads and shadows every allocation: twice as much.
constexpr std::size_t kMemoryBound = (std::size_t{384} << 20) * (base::kSanitized ? 2 : 1);
// A tick later than this behind the one before it means the server thread was held (the tick timer gives up
// catching up after a one-second stall); an instrumented build's ticks take kTimeScale times as long.
constexpr double kMaxTickPeriodMs = 1000.0 * base::kTimeScale;
// The longest the sound player may go without the server's time, which comes with every tick.
constexpr auto kMaxSilence = 1500ms * base::kTimeScale;
// How long a step waits for what it checks: only to bound a server that stopped, as on a busy machine a row's ticks
// come late; what must come soon is counted in ticks instead.
constexpr auto kWaitLimit = 60s * base::kTimeScale;
// The ticks within which the sound player's next edit is applied after a row.
constexpr std::size_t kEditTicks = 200;

enum class Outcome {
  dropped,                // every peer of the row is dropped alone
  kept,                   // every peer of the row stays and is still served
  refused_past_the_cap,  // peers past the player limit are closed at once, the others are admitted
};

struct Row {
  const char* name;
  Outcome outcome;
  const char* reason;  // a fragment of the server's line for the dropped player ("" for any)
  std::function<void(Attack&)> attack;
};

// A frame the server's codec must refuse, or accept: the fixture is checked before it is sent.
Bytes refused(Bytes frame) {
  const auto read = network::codec::testing::read_all(frame, network::codec::DecodeLimits::server());
  EXPECT_TRUE(read.error.has_value()) << "the server's codec accepts this frame";
  return frame;
}
Bytes accepted(Bytes frame) {
  const auto read = network::codec::testing::read_all(frame, network::codec::DecodeLimits::server());
  EXPECT_FALSE(read.error.has_value()) << read.error->text;
  EXPECT_EQ(read.messages.size(), 1u);
  return frame;
}

Bytes header(std::uint16_t index, std::uint32_t length) {
  const Bytes type{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
  return network::codec::testing::concat({type, network::codec::testing::le32(length)});
}

entity::player::notify::UpdatePlayer update_at(glm::ivec3 position) {
  entity::player::notify::UpdatePlayer m;
  m.transform.position = position;
  return m;
}

// Many cells of a chunk or region request, spread over the whole coordinate range (keys are multiples of four
// units of the set's level).
::chunk::RegionSet spread_cells(std::size_t count, std::uint32_t seed, int range) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> coordinate(-range, range);
  ::chunk::RegionSet set;
  while (set.masks.size() < count) {
    set.masks.insert_or_assign({coordinate(random) & ~3, coordinate(random) & ~3, coordinate(random) & ~3},
                               random() | 1ull);
  }
  return set;
}

// Every cell within `reach` keys of the origin: a request a client could make, as large as it can be.
::chunk::RegionSet near_cells(int reach) {
  ::chunk::RegionSet set;
  for (int x = -reach; x <= reach; x += 4)
    for (int y = -reach; y <= reach; y += 4)
      for (int z = -reach; z <= reach; z += 4) set.masks.insert_or_assign({x, y, z}, ~0ull);
  return set;
}

network::ecs::on::EntityRefreshNeeded refresh_flood(std::size_t count) {
  network::ecs::on::EntityRefreshNeeded m;
  std::mt19937 random(7);
  for (std::size_t i = 0; i < count; ++i)
    m.entities.push_back(ecs::Entity{static_cast<std::uint32_t>(random() % network::codec::kDefaultEntityIndexLimit),
                                     static_cast<std::uint32_t>(random())});
  return m;
}

// Requests that cost the server the most it lets one player ask for in a tick.
void heaviest_requests(RawPeer& peer) {
  static const Bytes chunks = accepted(frame_of(network::chunk::on::RequestChunks{spread_cells(20000, 1, 1 << 22)}));
  static const Bytes near_chunks = accepted(frame_of(network::chunk::on::RequestChunks{near_cells(8)}));
  static const Bytes regions8 = accepted(frame_of(::chunk::on::RequestRegions{8, near_cells(64)}));
  static const Bytes regions9 = accepted(frame_of(::chunk::on::RequestRegions{9, near_cells(32)}));
  static const Bytes regions10 =
      accepted(frame_of(::chunk::on::RequestRegions{10, spread_cells(20000, 2, 1 << 20)}));
  static const Bytes refresh = accepted(frame_of(refresh_flood(60000)));
  for (const Bytes* frame : {&chunks, &near_chunks, &regions8, &regions9, &regions10, &refresh}) peer.send(*frame);
}

const Row kRows[] = {
    {"unexpected_message_types", Outcome::dropped, "Unexpected deserialization type",
     [](Attack& run) {
       // Types only a server sends, each from a fresh player.
       run.join().send(refused(frame_of(network::ecs::on::SynchronizeEntities{{}, 1})));
       run.join().send(refused(frame_of(timing::world::on::SetTime{})));
       run.join().send(refused(frame_of(network::chunk::on::ChunksUpdated{})));
     }},
    {"unknown_and_administrator_types", Outcome::dropped, "Unrecognized deserialization type",
     [](Attack& run) {
       // Administrator messages have no wire index: whatever a peer sends in their place is unknown.
       for (std::uint16_t index : {std::uint16_t{18}, std::uint16_t{0x40}, std::uint16_t{0xFFFF}})
         run.join().send(refused(header(index, 0)));
     }},
    {"oversized_frames", Outcome::dropped, "exceeds the limit",
     [](Attack& run) {
       run.join().send(refused(header(7, 0xFFFFFFFFu)));
       run.connect().send(refused(header(13, (1u << 20) + 1)));  // before it is even admitted
     }},
    {"decompression_bomb", Outcome::dropped, "decoded size limit",
     [](Attack& run) {
       run.join().send(refused(frame_around(index_of<::chunk::on::RequestRegions>, Bytes(std::size_t{16} << 20, 0))));
       // Well-formed all through, and far past what one message may decode to.
       network::ecs::on::EntityRefreshNeeded valid_but_huge;
       valid_but_huge.entities.assign(std::size_t{1} << 20, ecs::Entity{1, 1});
       run.join().send(refused(frame_of(valid_but_huge)));
     }},
    {"bad_keys", Outcome::dropped, "invalid value",
     [](Attack& run) {
       ::chunk::RegionSet past_the_end;
       past_the_end.masks.insert_or_assign({0x7FFFFF00, 0, 0}, 1);
       run.join().send(refused(frame_of(::chunk::on::RequestRegions{8, past_the_end})));
       ::chunk::RegionSet far_chunk;
       far_chunk.masks.insert_or_assign({0, 1 << 23, 0}, 1);
       run.join().send(refused(frame_of(network::chunk::on::RequestChunks{far_chunk})));
       network::ecs::on::EntityRefreshNeeded past_the_index_limit;
       past_the_index_limit.entities.push_back(ecs::Entity{network::codec::kDefaultEntityIndexLimit, 1});
       run.join().send(refused(frame_of(past_the_index_limit)));
     }},
    {"region_levels_that_do_not_cross_the_network", Outcome::dropped, "region level",
     [](Attack& run) {
       ::chunk::RegionSet origin;
       origin.masks.insert_or_assign({0, 0, 0}, 1);
       for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{7}, std::uint8_t{11}, std::uint8_t{255}})
         run.join().send(refused(frame_of(::chunk::on::RequestRegions{level, origin})));
     }},
    {"malformed_payloads", Outcome::dropped, "",
     [](Attack& run) {
       Bytes update = payload_of(update_at({1, 2, 3}));
       update.pop_back();
       run.join().send(refused(frame_around(index_of<entity::player::notify::UpdatePlayer>, update)));
       Bytes request = payload_of(network::chunk::on::RequestChunks{near_cells(8)});
       request.resize(request.size() / 2);
       run.join().send(refused(frame_around(index_of<network::chunk::on::RequestChunks>, request)));
       // Not a compressed frame at all.
       run.join().send(refused(network::codec::testing::concat(
           {header(index_of<network::chunk::on::RequestChunks>, 8), Bytes{1, 2, 3, 4, 5, 6, 7, 8}})));
     }},
    {"non_finite_player_update", Outcome::dropped, "",
     [](Attack& run) {
       auto nan = update_at({0, 0, 0});
       nan.velocity.linear.x = std::numeric_limits<float>::quiet_NaN();
       run.join().send(refused(frame_of(nan)));
       auto inf = update_at({0, 0, 0});
       inf.transform.rotation.w = std::numeric_limits<float>::infinity();
       run.join().send(refused(frame_of(inf)));
     }},
    {"idle_and_half_a_frame", Outcome::dropped, "The connection timed out.",
     [](Attack& run) {
       run.join();
       const Bytes frame = frame_of(update_at({1, 1, 1}));
       run.join().send(Bytes(frame.begin(), frame.begin() + 9));
     }},
    {"closed_and_reset", Outcome::dropped, "",
     [](Attack& run) {
       RawPeer& closing = run.join();
       RawPeer& resetting = run.join();
       // Both with answers on their way to them.
       heaviest_requests(closing);
       heaviest_requests(resetting);
       run.play_for(100ms);
       ::shutdown(closing.socket().fd(), SHUT_WR);
       resetting.reset();
     }},
    {"never_reads", Outcome::dropped, "The connection timed out.",
     [](Attack& run) {
       RawPeer& peer = *run.connect_never_reading(1).front();
       // It asks for the largest answers every tick and reads none of them, then falls silent. (What the server
       // holds for it is capped by the stream; this world's answers are small, so silence is what drops it.)
       run.play_for(1500ms, [&] { heaviest_requests(peer); });
     }},
    {"fast_sender", Outcome::kept, "",
     [](Attack& run) {
       RawPeer& peer = run.join();
       Bytes flood;
       for (int i = 0; i < 2000; ++i) {
         const Bytes move = frame_of(update_at({2 * 256, 240 * 256, 2 * 256}));
         const Bytes jump = frame_of(entity::player::notify::PlayerJump{});
         flood.insert(flood.end(), move.begin(), move.end());
         flood.insert(flood.end(), jump.begin(), jump.end());
       }
       run.play_for(1500ms, [&] { peer.send(flood); });
     }},
    {"connection_flood", Outcome::refused_past_the_cap, "",
     [](Attack& run) {
       for (int i = 0; i < 40; ++i) run.connect();
     }},
    {"huge_and_far_requests", Outcome::kept, "",
     [](Attack& run) {
       RawPeer& peer = run.join();
       const std::size_t ticks_before = run.ticks();
       run.play_for(1500ms, [&] { heaviest_requests(peer); });
       using network::chunk::on::ChunksResponse;
       EXPECT_TRUE(run.play_until([&] { return peer.count(index_of<ChunksResponse>) > 0; }, kWaitLimit))
           << "a sound request among them is still answered";
       run.play_for(200ms);
       const std::size_t ticks = run.ticks() - ticks_before;
       // One answer of each kind a tick at most, each within its budget plus one entry.
       EXPECT_LE(peer.count(index_of<ChunksResponse>), ticks + 1);
       EXPECT_LE(peer.largest_frame(index_of<ChunksResponse>), 2 * network::chunk::CHUNK_BATCH_LIMIT);
       EXPECT_LE(peer.count(index_of<::chunk::on::RegionsLoaded>), 3 * (ticks + 1));
       EXPECT_LE(peer.largest_frame(index_of<::chunk::on::RegionsLoaded>), 2 * region_loader::RESPONSE_BYTE_BUDGET);
       EXPECT_LE(peer.most_entries(index_of<::chunk::on::RegionsLoaded>),
                 region_loader::RESPONSE_BYTE_BUDGET / region_loader::REGION_FIXED_COST + 1);
     }},
    {"refresh_flood", Outcome::kept, "",
     [](Attack& run) {
       RawPeer& peer = run.join();
       const Bytes flood = frame_of(refresh_flood(60000));
       using network::ecs::on::RefreshEntities;
       // Counted from here on: what came while it joined (refreshes every player is sent) is no answer.
       const std::size_t ticks_before = run.ticks();
       const std::uint64_t sound_before = run.sound_count(index_of<RefreshEntities>);
       const std::uint64_t peer_before = peer.count(index_of<RefreshEntities>);
       run.play_for(1s, [&] {
         for (int i = 0; i < 4; ++i) peer.send(flood);
       });
       run.play_for(200ms);
       EXPECT_LE(peer.most_entries(index_of<RefreshEntities>), network::ecs::kRefreshRequestCap);
       // Its own answers, one a tick at most, beside the refreshes every player is sent.
       EXPECT_LE(peer.count(index_of<RefreshEntities>) - peer_before -
                     (run.sound_count(index_of<RefreshEntities>) - sound_before),
                 run.ticks() - ticks_before + 1);
     }},
    {"player_update_abuse", Outcome::kept, "",
     [](Attack& run) {
       RawPeer& peer = run.join();
       auto zero_rotation = update_at({0, 0, 0});
       zero_rotation.transform.rotation = glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
       const Bytes teleports = network::codec::testing::concat(
           {frame_of(update_at({1 << 30, 1 << 30, -(1 << 30)})), frame_of(zero_rotation),
            frame_of(update_at({std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 0}))});
       run.play_for(1s, [&] {
         for (int i = 0; i < 50; ++i) peer.send(teleports);
       });
     }},
    {"edit_abuse", Outcome::kept, "",
     [](Attack& run) {
       RawPeer& peer = run.join();
       constexpr int kMax = std::numeric_limits<int>::max();
       const Bytes edits = network::codec::testing::concat({
           frame_of(entity::player::notify::PlayerDestroyVolume{{kMax - 2, kMax - 2, kMax - 2}}),  // leaves the range
           frame_of(entity::player::notify::PlayerPlaceVolume{{-kMax, 0, 0}, 1}),
           frame_of(entity::player::notify::PlayerDestroyVolume{{100000, 0, 0}}),  // out of reach
           frame_of(entity::player::notify::PlayerPlaceVolume{{2, -3, 2}, 0xFFFFFFFFu}),  // no such material
           frame_of(entity::player::notify::PlayerDestroyVolume{{2, -3, 2}}),  // over the rate, 20 a tick
       });
       std::uint64_t sent = 0;
       run.play_for(1s, [&] {
         for (int i = 0; i < 4; ++i) peer.send(edits);
         sent += 4 * 5;
       });
       // Every edit is acknowledged, refused or not: a sound client waits for them.
       EXPECT_TRUE(run.play_until(
           [&] { return peer.count(index_of<entity::player::on::PlayerAttemptEditTerrain>) >= sent; }, kWaitLimit))
           << peer.count(index_of<entity::player::on::PlayerAttemptEditTerrain>) << " of " << sent << " acknowledged";
       EXPECT_EQ(peer.count(index_of<entity::player::on::PlayerAttemptEditTerrain>), sent);
     }},
    {"teleport_and_edit", Outcome::kept, "",
     [](Attack& run) {
       RawPeer& peer = run.join();
       // It runs off along x as fast as the server lets it move, editing the ground below it every tick.
       glm::ivec3 at{2 * 256, 240 * 256, 2 * 256};
       std::uint64_t sent = 0;
       run.play_for(2500ms, [&] {
         at.x += 4096 * 256;
         const glm::ivec3 voxel = at >> 8;
         peer.send(frame_of(update_at(at)));
         peer.send(frame_of(entity::player::notify::PlayerDestroyVolume{{voxel.x, -2, voxel.z}}));
         peer.send(frame_of(entity::player::notify::PlayerPlaceVolume{{voxel.x, 8, voxel.z}, 1}));
         sent += 2;
       });
       EXPECT_TRUE(run.play_until(
           [&] { return peer.count(index_of<entity::player::on::PlayerAttemptEditTerrain>) >= sent; }, kWaitLimit))
           << peer.count(index_of<entity::player::on::PlayerAttemptEditTerrain>) << " of " << sent << " acknowledged";
     }},
    {"stalling_requests", Outcome::kept, "",
     [](Attack& run) {
       // Three players asking for the most they may, every tick; the tick checks below hold the server to time.
       RawPeer& a = run.join();
       RawPeer& b = run.join();
       RawPeer& c = run.join();
       run.play_for(2s, [&] {
         for (RawPeer* peer : {&a, &b, &c}) heaviest_requests(*peer);
       });
     }},
};

TEST(HostileServer, EachHostilePeerIsHandledAloneWhileASoundPlayerPlaysOn) {
  logging::Capture log;
  // From what the process holds, its allocator's free memory given back (an earlier test's).
  base::give_back_free_memory();
  const std::size_t peak_before = restart_peak_resident();
  network::bots::testing::HostedServer server(generation_manager::TerrainGenerator::Flat{});
  const auto port = server.port();
  ASSERT_TRUE(port.has_value());
  auto bot = network::bots::BotClient::connect(*port);
  ASSERT_TRUE(bot.has_value()) << bot.error().text;
  ASSERT_TRUE(bot->join(20s).has_value());
  SoundPlayer player(std::move(bot).value());
  {
    // Settle: the player's chunks arrive and its edits are being applied before the first row.
    Attack settle(server, *port, player);
    ASSERT_TRUE(settle.play_until([&] { return player.updates_received() >= 2; }, kWaitLimit));
  }

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto started = Clock::now();
    const std::size_t log_lines_before = log.lines().size();
    const std::uint64_t times_before = player.time_count();
    const std::uint64_t updates_before = player.updates_received();
    server.restart_recording();
    player.restart();
    Attack run(server, *port, player);

    row.attack(run);

    // The row's outcome, within a bounded time.
    auto& peers = run.peers();
    switch (row.outcome) {
      case Outcome::dropped: {
        for (auto& peer : peers) peer->start_reading();
        // The connection closes before the server thread tells why, at its next tick: wait for both.
        const auto reason_told = [&] {
          const auto lines = log.lines();
          return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(log_lines_before), lines.end(),
                             [&](const logging::Line& line) {
                               return line.message.starts_with("Player disconnected.") &&
                                      line.message.find(row.reason) != std::string::npos;
                             });
        };
        EXPECT_TRUE(run.play_until(
            [&] {
              return std::all_of(peers.begin(), peers.end(), [](auto& p) { return p->closed(); }) && reason_told();
            },
            kWaitLimit))
            << "a hostile peer is still connected, or its drop was not told";
        break;
      }
      case Outcome::kept: {
        std::vector<std::uint64_t> times;
        for (auto& peer : peers) times.push_back(peer->count(index_of<timing::world::on::SetTime>));
        EXPECT_TRUE(run.play_until(
            [&] {
              for (std::size_t i = 0; i < peers.size(); ++i)
                if (peers[i]->count(index_of<timing::world::on::SetTime>) <= times[i]) return false;
              return true;
            },
            kWaitLimit))
            << "the server stopped serving a peer it should keep";
        for (auto& peer : peers) EXPECT_FALSE(peer->closed());
        break;
      }
      case Outcome::refused_past_the_cap: {
        EXPECT_TRUE(run.play_until(
            [&] { return std::all_of(peers.begin(), peers.end(), [](auto& p) { return p->closed() || p->joined(); }); },
            kWaitLimit))
            << "a connection past the cap was neither admitted nor refused";
        std::size_t admitted = 0;
        for (auto& peer : peers) {
          if (peer->joined()) {
            ++admitted;
            EXPECT_FALSE(peer->closed());
          }
        }
        // All from one address (loopback), like the sound player, which holds one of its places.
        const std::uint32_t places = ServerSettingsState{}.max_players_per_address - 1;
        EXPECT_LE(admitted, places);
        EXPECT_GE(peers.size() - admitted, peers.size() - places);
        EXPECT_TRUE(log.contains("Player refused: too many players from one address."));
        break;
      }
    }
    if (row.outcome == Outcome::dropped) {
      const auto lines = log.lines();
      std::vector<std::string> drops;
      for (std::size_t i = log_lines_before; i < lines.size(); ++i)
        if (lines[i].message.starts_with("Player disconnected.")) drops.push_back(lines[i].message);
      EXPECT_THAT(drops, ::testing::Contains(::testing::HasSubstr(row.reason)));
      for (const auto& drop : drops) std::printf("  %s: %s\n", row.name, drop.c_str());
    }

    // The sound player: still connected, still told the time, and its next edit applied within kEditTicks of the
    // server's (counted in ticks, so that a busy machine's slow ticks do not fail it).
    const std::uint64_t edits_before = player.counts().edits_sent;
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
    EXPECT_GT(player.time_count(), times_before);
    EXPECT_LT(player.longest_silence(), kMaxSilence);

    // The server kept its schedule and its memory.
    const std::vector<double> periods = server.period_ms();
    const double longest = periods.empty() ? 0.0 : *std::max_element(periods.begin(), periods.end());
    EXPECT_LT(longest, kMaxTickPeriodMs);
    const std::size_t growth = peak_growth_since(peak_before);
    EXPECT_LT(growth, kMemoryBound);
    std::printf("  %-28s %5.2f s, longest tick period %6.1f ms, p99 tick %5.1f ms, peak growth %4zu MiB, edit applied "
                "in %zu ticks\n",
                row.name, std::chrono::duration<double>(Clock::now() - started).count(), longest,
                network::bots::testing::percentile(server.tick_ms(), 0.99), growth >> 20, edit_ticks);

    // The row's peers go; the server notices within its next ticks.
    for (auto& peer : peers) peer->close();
    run.play_for(100ms);
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace server::hostile
