// Server and client contexts in one process, joined once by an in-process channel pair and once by a loopback TCP
// connection, each end behind its side's channel rules (flush markers on the server, holding until the marker on
// the client). A stub stands in for the client link: it relays the server's messages as local events, sends the
// receiver's requests and clears the hold flag on the edit acknowledgement.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "base/sanitizers.h"
#include "framework/peer_pool.h"
#include "game/network/chunk/chunk_sync_test_support.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/tcp_test_support.h"
#include "game/server/server_network/server_network.h"

namespace network::chunk {
namespace {

using testkit::StubLink;

class EndToEnd : public testing::TestWithParam<bool> {
 protected:
  // How long the client is given to converge or an update to arrive: generous, as both wait for loopback bytes and
  // for the workers, which a busy machine runs late however many rounds pass meanwhile.
  static constexpr auto kWait = std::chrono::seconds(60 * base::kTimeScale);

  EndToEnd() {
    server.context.flush(framework::InstallSystem::of<server_network::ServerNetwork>());
    client.context.flush(framework::InstallSystem::of<StubLink>());
    auto [server_end, client_end] = GetParam() ? tcp_ends() : framework::create_channel_pair();
    framework::PeerHandle peer = server.context.get<framework::PeerPool>()->add_peer(
        std::make_unique<tcp::ServerChannel>(std::move(server_end)));
    client.context.get_mut<StubLink>()->server = client.context.get<framework::PeerPool>()->add_peer(
        std::make_unique<tcp::ClientChannel>(std::move(client_end)));
    server.context.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(peer))});
    player = *server.context.get<server_network::ServerNetwork>()->player_of(
        server.context.get<server_network::ServerNetwork>()->player_peers().front());
    client.spawn_player(entity::player::kSpawnPosition);
  }

  static std::pair<std::unique_ptr<framework::MessageStream>, std::unique_ptr<framework::MessageStream>> tcp_ends() {
    tcp::testing::Connection connection = tcp::testing::connect_pair();
    return {tcp::testing::stream_over(std::move(connection.server), codec::DecodeLimits::server()),
            tcp::testing::stream_over(std::move(connection.client), codec::DecodeLimits::client())};
  }

  // Every chunk within 5 of `centre` on the server, each its own small random tree.
  void load_world(const glm::ivec3& centre) {
    std::uint32_t seed = 1;
    for (int z = -5; z <= 5; ++z)
      for (int y = -5; y <= 5; ++y)
        for (int x = -5; x <= 5; ++x) {
          const glm::ivec3 p = centre + glm::ivec3(x, y, z);
          if (!server.context.get<::chunk::ChunkMap>()->contains(p)) server.load(p, testkit::random_chunk(seed++, 2));
        }
  }
  void round() {
    server.context.flush(timing::Tick{}, framework::ReceiveFromPeers{}, server_network::SendUpdates{},
                         framework::FlushPeers{});
    client.context.flush(framework::ReceiveFromPeers{});
    client.frame();
    client.context.flush(framework::FlushPeers{});
  }
  // The chunks the client should hold around its player's chunk.
  ::chunk::ChunkMaskMap wanted(const glm::ivec3& chunk) {
    return client.receiver().request_offsets().translated(chunk);
  }
  bool converge(const glm::ivec3& chunk) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      round();
      // Every wanted chunk is loaded, and nothing outside the keep set is.
      const ::chunk::ChunkMaskMap& loaded = client.context.get<::chunk::ChunkMap>()->loaded();
      ::chunk::ChunkMaskMap missing = wanted(chunk);
      missing.subtract(loaded);
      ::chunk::ChunkMaskMap stale = loaded;
      stale.subtract(client.receiver().keep_offsets().translated(chunk));
      if (!client.receiver().request_offsets().empty() && missing.empty() && stale.empty()) return true;
    }
    ADD_FAILURE() << "offsets " << client.receiver().request_offsets().cell_count() << " requests "
                  << client.recorder().requests.size() << " loaded "
                  << client.context.get<::chunk::ChunkMap>()->chunks().size() << " responses "
                  << server.recorder().responses.size();
    return false;
  }
  void expect_voxel_equal(const glm::ivec3& position) {
    std::optional<testkit::BrickTree> ours = client.read_chunk(position);
    std::optional<testkit::BrickTree> theirs = server.read_chunk(position);
    ASSERT_TRUE(ours && theirs) << position.x << " " << position.y << " " << position.z;
    EXPECT_TRUE(voxel::testkit::same_voxels(*ours, *theirs)) << position.x << " " << position.y << " " << position.z;
  }
  void move_both(const glm::ivec3& chunk) {
    const glm::ivec3 position = chunk * 65536 + glm::ivec3(512, 512, 512);
    server.context.get_mut<game::world::EntityWorld>()->world_mut().get<game::world::Transform>(player)->position =
        position;
    client.move_player(position);
  }

  testkit::ServerSide server;
  testkit::ClientSide client;
  ecs::Entity player;
};

TEST_P(EndToEnd, TheClientConvergesOnTheServersChunksAndFollowsEditsAndMoves) {
  load_world({0, 0, 0});
  server.tick();  // records every loaded chunk
  ASSERT_TRUE(converge({0, 0, 0}));
  ASSERT_TRUE(client.context.get<::chunk::ChunkMap>()->contains({-4, 0, 0}));
  EXPECT_EQ(client.context.get<::chunk::ChunkMap>()->chunks().size(), 257u);
  EXPECT_GE(client.recorder().requests.size(), 2u);  // more than one batch
  wanted({0, 0, 0}).for_each_cell([&](const glm::ivec3& c) { expect_voxel_equal(c); });

  // An edit while the player's own edit is unacknowledged waits for the acknowledgement.
  client.hold(true);
  server.edit({1, 0, 0}, testkit::one_cell(5, 0x4242));
  // The update goes out on the first tick at which the chunk's new compressed form is ready.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (client.receiver().pending_updates().empty() && std::chrono::steady_clock::now() < deadline) {
    round();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(client.receiver().pending_updates().empty());
  server.context.flush(::chunk::on::TerrainEditAttempted{player});
  round();
  round();
  EXPECT_TRUE(client.receiver().pending_updates().empty());
  expect_voxel_equal({1, 0, 0});

  // A move: the client drops what left its keep set and converges on the chunks around the new place.
  move_both({2, 0, 0});
  load_world({2, 0, 0});
  server.tick();
  ASSERT_TRUE(converge({2, 0, 0}));
  EXPECT_FALSE(client.context.get<::chunk::ChunkMap>()->contains({-4, 0, 0}));  // 6 away, beyond the keep set
  wanted({2, 0, 0}).for_each_cell([&](const glm::ivec3& c) { expect_voxel_equal(c); });
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "LoopbackTcp" : "InProcessPair";
                         });

}  // namespace
}  // namespace network::chunk
