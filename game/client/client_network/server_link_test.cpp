// The link's relays, sends and edit counting against scripted servers over in-process channels.
#include "game/client/client_network/server_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "game/client/client_network/client_network_test_support.h"

namespace client_network {
namespace {

using testing::ElementsAre;
using namespace testing_support;

using voxel::compression_as::CompressedBrickTree;

// A tree with one homogeneous cell: the word sits in contents[0], and mask 1 sets the matching bit
// 0. Different words keep two such trees apart.
CompressedBrickTree one_cell(std::uint32_t word) {
  voxel::compression_as::CompressedBrickTreeInner inner;
  inner.contents[0] = voxel::compression_as::Homogenous{word};
  inner.mask = 1;
  inner.extents = {256, 256, 256};
  return CompressedBrickTree(std::move(inner));
}

// Each message type is sent three ways: by the joined server, by another connected peer, and by
// the server before the link has it. Only the first may leave a trace, which exercises both halves
// of the link's sender check.
TEST(ServerLinkTest, RelaysOnlyWhatTheServerSends) {
  struct Row {
    const char* name;
    // Takes the peer as a parameter, so the same message can come from the server or from the
    // stranger.
    std::function<void(ScriptedPeer&)> send;
    std::vector<std::string> relayed;
  };
  const std::vector<std::string> entity_batch_tail = {"EntitySnapshotReceived", "UpdatePlayer x=512"};
  // The entity rows expect three entries in batch order: the message, the snapshot notice, then
  // the player's update. The last must come after the snapshot, or it could not undo what the
  // snapshot did to the local player.
  const Row rows[] = {
      {"ChunksUpdated", [](ScriptedPeer& p) { p.send(network::chunk::on::ChunksUpdated{}); }, {"ChunksUpdated"}},
      {"ChunksResponse", [](ScriptedPeer& p) { p.send(network::chunk::on::ChunksResponse{}); }, {"ChunksResponse"}},
      {"PlayerAttemptEditTerrain", [](ScriptedPeer& p) { p.send(entity::player::on::PlayerAttemptEditTerrain{}); },
       {"PlayerAttemptEditTerrain"}},
      {"RegionsLoaded", [](ScriptedPeer& p) { p.send(chunk::on::RegionsLoaded{}); }, {"RegionsLoaded"}},
      {"RegionsDirty", [](ScriptedPeer& p) { p.send(chunk::on::RegionsDirty{}); }, {"RegionsDirty"}},
      {"SetProvokingRadius", [](ScriptedPeer& p) { p.send(chunk::on::SetProvokingRadius{2}); },
       {"SetProvokingRadius"}},
      {"SynchronizeEntities", [](ScriptedPeer& p) { p.send(network::ecs::on::SynchronizeEntities{}); },
       {"SynchronizeEntities", "EntitySnapshotReceived", "UpdatePlayer x=512"}},
      {"RefreshEntities", [](ScriptedPeer& p) { p.send(network::ecs::on::RefreshEntities{}); },
       {"RefreshEntities", "EntitySnapshotReceived", "UpdatePlayer x=512"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      ClientFixture client;
      ScriptedPeer server = client.join();
      // Drops whatever joining traced, so the comparison sees this row's message alone.
      trace().clear();
      row.send(server);
      client.receive();
      EXPECT_EQ(trace(), row.relayed) << "from the server";
    }
    {
      ClientFixture client;
      ScriptedPeer server = client.join();
      // The stranger is connected beside the real server, so the sender's id is all that tells the
      // two messages apart.
      auto [stranger, handle] = client.add_peer();
      trace().clear();
      row.send(stranger);
      client.receive();
      EXPECT_TRUE(trace().empty()) << "from another peer";
    }
    {
      ClientFixture client;
      ScriptedPeer server = client.start();  // the joiner has it; the link has no server yet
      trace().clear();
      row.send(server);
      client.receive();
      EXPECT_TRUE(trace().empty()) << "before the server was handed over";
    }
  }
}

// The trace lists the send and the local effect in the order they were raised, so comparing whole
// lists also checks that the send comes first.
TEST(ServerLinkTest, RequestsAndActionsLeaveForTheServerBeforeTheyActLocally) {
  struct Row {
    const char* name;
    std::function<void(framework::Context&)> raise;
    std::function<bool(const framework::Message&)> same;
    std::vector<std::string> trace;
    std::int32_t edits;
  };
  using namespace entity::player::notify;
  // The messages that have fields carry distinct nonzero values, so one that arrived with default
  // contents would fail the comparison.
  const network::ecs::on::EntityRefreshNeeded refresh{{ecs::Entity{1, 2}, ecs::Entity{3, 4}}};
  network::chunk::on::RequestChunks chunks;
  chunks.chunks.masks.set_chunk({1, -2, 3}, true);
  chunk::on::RequestRegions regions;
  regions.level = 9;
  regions.regions.masks.set_chunk({0, 0, 7}, true);
  const PlayerPlaceVolume place{{1, 2, 3}, 6};
  const PlayerDestroyVolume destroy{{-4, 5, 6}};
  // Builds the raising and the checking side from one message, so they cannot drift apart. The
  // check looks for that exact type first: a null result means another type arrived, and only then
  // are the values compared.
  auto row = [](const char* name, auto message, std::vector<std::string> trace, std::int32_t edits) {
    return Row{name, [message](framework::Context& c) { c.flush(message); },
               [message](const framework::Message& m) {
                 auto sent = m.get<decltype(message)>();
                 return sent != nullptr && *sent == message;
               },
               std::move(trace), edits};
  };
  // 5v3 is the local player, which the link adds from the game context because the action itself
  // doesn't name it. The three requests have no second entry, as nothing is applied locally for
  // them.
  const Row rows[] = {
      row("EntityRefreshNeeded", refresh, {"send network::ecs::on::EntityRefreshNeeded"}, 0),
      row("RequestChunks", chunks, {"send network::chunk::on::RequestChunks"}, 0),
      row("RequestRegions", regions, {"send chunk::on::RequestRegions"}, 0),
      row("PlayerJump", PlayerJump{}, {"send entity::player::notify::PlayerJump", "jump 5v3"}, 0),
      row("PlayerPlaceVolume", place,
          {"send entity::player::notify::PlayerPlaceVolume", "place 5v3 at 1,2,3 material 6"}, 1),
      row("PlayerDestroyVolume", destroy, {"send entity::player::notify::PlayerDestroyVolume", "destroy 5v3 at -4,5,6"},
          1),
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new client for each row starts the edit count at 0, so the expected count is this row's
    // contribution alone.
    ClientFixture client;
    ScriptedPeer server = client.join();
    trace().clear();
    r.raise(client.context);
    EXPECT_EQ(trace(), r.trace);
    EXPECT_EQ(client.link()->unacknowledged_edits(), r.edits);
    // The flag must follow the count: set for the place and destroy rows, clear for the other
    // four.
    EXPECT_EQ(client.context.get<network::chunk::ClientChunkReceiver>()->hold_chunk_updates.load(), r.edits != 0);
    // Flushes the peers so the message is at the server's end before it is read there.
    client.context.flush(framework::FlushPeers{});
    // Asserts instead of expecting, because the next line indexes messages[0]. Exactly one message
    // also shows that the local action is not sent a second time.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_TRUE(r.same(server.messages[0]));
  }
}

// start() leaves the link without a server, so the request fails the assertion in send(). The
// death test runs it in a child process and matches the text of the failure.
TEST(ServerLinkTest, ASendBeforeTheServerIsKnownStops) {
  ClientFixture client;
  ScriptedPeer server = client.start();
  EXPECT_DEATH(client.context.flush(network::chunk::on::RequestChunks{}), kCouldNotGetServer);
}

// Follows the count through 0, 3, 1 and 0, and checks that chunk updates arriving at 1 stay
// pending until the count is back at 0.
TEST(ServerLinkTest, UnacknowledgedEditsHoldTheChunkUpdatesBack) {
  ClientFixture client;
  ScriptedPeer server = client.join();
  // Held updates are kept only for chunks around the player: the player's chunk and its neighbour below.
  server.send(chunk::on::SetProvokingRadius{1000});
  client.receive();
  client.frame();
  // Both helpers fetch the receiver anew at each call, so they report the state at that moment.
  auto hold = [&] { return client.context.get<network::chunk::ClientChunkReceiver>()->hold_chunk_updates.load(); };
  auto pending = [&] { return client.context.get<network::chunk::ClientChunkReceiver>()->pending_updates().size(); };
  auto acknowledge = [&] {
    server.send(entity::player::on::PlayerAttemptEditTerrain{});
    client.receive();
  };
  // An acknowledgement with nothing outstanding leaves the count at 0.
  acknowledge();
  EXPECT_EQ(client.link()->unacknowledged_edits(), 0);
  EXPECT_FALSE(hold());

  // Places and destroys count alike, and a repeated corner is not merged: three events in one
  // flush make 3.
  client.context.flush(entity::player::notify::PlayerDestroyVolume{{1, 2, 3}},
                       entity::player::notify::PlayerPlaceVolume{{1, 2, 3}, 1},
                       entity::player::notify::PlayerDestroyVolume{{4, 5, 6}});
  EXPECT_EQ(client.link()->unacknowledged_edits(), 3);
  // Each acknowledgement takes off one edit whichever it was: 3 - 2 = 1, so the hold must remain.
  acknowledge();
  acknowledge();
  EXPECT_EQ(client.link()->unacknowledged_edits(), 1);
  EXPECT_TRUE(hold());
  network::chunk::on::ChunksUpdated updated;
  updated.updates.push_back({{0, 0, 0}, one_cell(5)});
  updated.updates.push_back({{1, 0, 0}, one_cell(6)});
  server.send(updated);
  // There is no separate receive here: the frames take the message in themselves, as the two
  // pending updates show.
  client.frame();
  client.frame();
  EXPECT_EQ(pending(), 2u);  // held through the frames' session steps

  acknowledge();
  EXPECT_EQ(client.link()->unacknowledged_edits(), 0);
  EXPECT_FALSE(hold());
  // The last acknowledgement only clears the flag; the updates wait for the next frame's session
  // step to be applied.
  client.frame();
  EXPECT_EQ(pending(), 0u);  // applied together
}

}  // namespace
}  // namespace client_network
