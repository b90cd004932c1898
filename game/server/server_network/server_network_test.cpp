/*
 * Checks how connected peers become players and how their messages turn into game events, in a
 * bare framework context with no sockets and no server loop. The fixture installs one recorder,
 * whose dependency brings in the routing under test, and in-memory channel pairs play the clients.
 * A test pushes events in with flush, which handles them and what they raise before it returns,
 * and then compares the lines the recorder wrote. Per-tick limits stay in force until a
 * timing::Tick is raised, so the tests decide when a tick ends. Settings changed through get_mut
 * take effect at the next run.
 */
#include "game/server/server_network/server_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "framework/peer_pool.h"

namespace server_network {
namespace {

using entity::player::notify::ApplyPlayerUpdate;
using entity::player::on::PlayerLeft;
using framework::FromPeer;
using framework::PeerId;
using framework::SendToPeer;

// Writes down, in order, the local events the routing raises and every send request ("send PlayerEntered to 1").
struct Recorder {
  using Dependencies = framework::Dependencies<framework::Shared<ServerNetwork>>;
  // The tests match these strings literally, prefixes and spacing included, so a change of wording
  // here has to be repeated in the expectations. Putting all kinds of event into one list is what
  // lets a test check the order between different kinds.
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<EntityRefreshRequested>([](Recorder& r, const EntityRefreshRequested& e) {
          r.lines.push_back("refresh " + ecs::to_string(e.player));
        }),
        framework::on<ChunksRequested>(
            [](Recorder& r, const ChunksRequested& e) { r.lines.push_back("chunks " + ecs::to_string(e.player)); }),
        framework::on<ApplyPlayerUpdate>([](Recorder& r, const ApplyPlayerUpdate& e) {
          // The expected text is "x=7", which holds because the position is made of integers; a
          // float would print as "7.000000".
          r.lines.push_back("update " + ecs::to_string(e.player) + " x=" + std::to_string(e.transform.position.x));
        }),
        framework::on<ApplyPlayerJump>(
            [](Recorder& r, const ApplyPlayerJump& e) { r.lines.push_back("jump " + ecs::to_string(e.player)); }),
        framework::on<chunk::notify::PlaceTerrainVolume>([](Recorder& r, const chunk::notify::PlaceTerrainVolume& e) {
          r.lines.push_back("place " + ecs::to_string(e.player) + " m=" + std::to_string(e.material));
        }),
        framework::on<chunk::notify::DestroyTerrainVolume>(
            [](Recorder& r, const chunk::notify::DestroyTerrainVolume& e) {
              r.lines.push_back("destroy " + ecs::to_string(e.player));
            }),
        framework::on<RegionRequest>([](Recorder& r, const RegionRequest& e) {
          r.lines.push_back("regions " + ecs::to_string(e.player) + " level=" + std::to_string(e.level));
        }),
        framework::on<SyncChunks>([](Recorder& r, const SyncChunks&) { r.lines.push_back("sync chunks"); }),
        framework::on<SyncEntities>([](Recorder& r, const SyncEntities&) { r.lines.push_back("sync entities"); }),
        framework::on<PlayerLeft>(
            [](Recorder& r, const PlayerLeft& e) { r.lines.push_back("left " + ecs::to_string(e.player)); }),
        framework::on<SendToPeer>([](Recorder& r, const SendToPeer& e) {
          // A request without recipients ends in "to" with no trailing space, and the broadcast
          // test relies on exactly that form.
          std::string line = "send " + std::string(e.message.type_name()) + " to";
          for (const PeerId& peer : e.recipients) line += " " + framework::to_string(peer);
          r.lines.push_back(line);
          // The line names only the message type and its receivers, so the request is kept whole
          // for tests that look at the payload.
          r.sent.push_back(e);
        }));
  }
  // Nothing is read from the dependencies; naming them is enough to have ServerNetwork present as
  // long as the recorder is.
  explicit Recorder(Dependencies) {}
  std::vector<std::string> lines;
  // Grows for the whole test, because take() empties only the lines.
  std::vector<SendToPeer> sent;
};

// Names one default entity, so that the request is not an empty one.
network::ecs::on::EntityRefreshNeeded refresh_needed() {
  network::ecs::on::EntityRefreshNeeded message;
  message.entities.push_back(ecs::Entity{});
  return message;
}

class Routing : public testing::Test {
 protected:
  // Installing the recorder pulls in ServerNetwork through its Dependencies, and uninstalling it
  // lets the routing go again, as the last test shows.
  Routing() { side.flush(framework::InstallSystem::of<Recorder>()); }

  // A connected peer (its far end kept open) and the player it became.
  struct Connection {
    // Dropping this end closes the channel, so a test has to keep the Connection in scope for as
    // long as the client is meant to be connected.
    std::unique_ptr<framework::MessageStream> far_end;
    PeerId peer;
    // A default entity if the server refused the peer; ask player_of to tell the two cases apart.
    ecs::Entity player;
  };
  // Takes the path of a real admission: the pool adopts the near end, PeerConnected hands its
  // handle to the routing, and the flush finishes the admission before the player is looked up.
  // The defaults describe a connection without an address that is not the host's.
  Connection connect(std::string address = {}, bool from_host = false) {
    auto [ours, theirs] = framework::create_channel_pair();
    framework::PeerHandle handle = side.get<framework::PeerPool>()->add_peer(std::move(ours));
    // The id has to be read before the handle is moved into the event below.
    const PeerId peer = handle.id();
    side.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle)), from_host,
                                        std::move(address)});
    auto player = side.get<ServerNetwork>()->player_of(peer);
    return {std::move(theirs), peer, player.value_or(ecs::Entity{})};
  }
  template <class M>
  void from(const PeerId& peer, M message) {
    // Skips the channel and raises the event a received message would become. Each call is a flush
    // of its own, so consecutive calls are handled strictly in order, yet they still count as one
    // tick for the limits.
    side.flush(FromPeer<M>{std::make_shared<const M>(std::move(message)), peer});
  }
  // Leaves the list empty, so that the next comparison sees only what happened since this call.
  std::vector<std::string> take() { return std::exchange(side.get_mut<Recorder>()->lines, {}); }
  std::string name(const Connection& c) const { return ecs::to_string(c.player); }
  std::string id(const Connection& c) const { return framework::to_string(c.peer); }

  framework::Context side;
};

TEST_F(Routing, NewConnectionsBecomePlayersToldOnlyTheirOwnEntity) {
  // The capture has to exist before the first connection, as the acceptance is logged during
  // connect().
  logging::Capture capture;
  Connection a = connect();
  Connection b = connect();
  EXPECT_NE(a.player, b.player);
  EXPECT_TRUE(capture.contains("Player accepted with peer channel: " + id(a)));
  const auto& sent = side.get<Recorder>()->sent;
  // Each joining player also learns the provoking radius, from the chunk synchronisation.
  ASSERT_EQ(sent.size(), 4u);
  // The requests come in pairs, entity first and radius second: 0 and 1 for a, 2 and 3 for b. Had
  // b's arrival been announced to a, there would be a fifth request or a second recipient here.
  EXPECT_EQ(sent[0].recipients, std::vector<PeerId>{a.peer});
  EXPECT_EQ(sent[0].message.get<entity::player::on::PlayerEntered>()->entity, a.player);
  EXPECT_EQ(sent[1].recipients, std::vector<PeerId>{a.peer});
  // 1000 is the radius under the default settings, which this test leaves alone.
  EXPECT_EQ(sent[1].message.get<chunk::on::SetProvokingRadius>()->radius, 1000u);
  EXPECT_EQ(sent[2].recipients, std::vector<PeerId>{b.peer});
  EXPECT_EQ(sent[2].message.get<entity::player::on::PlayerEntered>()->entity, b.player);
  EXPECT_EQ(sent[3].recipients, std::vector<PeerId>{b.peer});
  EXPECT_EQ(sent[3].message.get<chunk::on::SetProvokingRadius>()->radius, 1000u);
  EXPECT_EQ(side.get<ServerNetwork>()->peer_of(a.player), a.peer);
}

TEST_F(Routing, EachPlayerMessageBecomesItsEventWithThePlayer) {
  Connection a = connect();
  // Drops the lines of the join itself, so that the list below starts with the first message.
  take();
  const std::string p = name(a);
  from(a.peer, refresh_needed());
  from(a.peer, network::chunk::on::RequestChunks{});
  from(a.peer, entity::player::notify::UpdatePlayer{{{7, 0, 0}}, {}});
  from(a.peer, entity::player::notify::PlayerJump{});
  from(a.peer, chunk::on::RequestRegions{3, {}});
  // The entity synchronisation answers the refresh request and the chunk synchronisation the chunk request, each
  // to that player alone (a live player's chunk request is always answered, here with an empty response).
  EXPECT_THAT(take(), testing::ElementsAre("refresh " + p, "send network::ecs::on::RefreshEntities to " + id(a),
                                          "chunks " + p, "update " + p + " x=7", "jump " + p,
                                          "regions " + p + " level=3"));
  // Chunk requests are answered in the tick's send step.
  side.flush(SyncChunks{});
  // The step also records its own "sync chunks" line, hence Contains rather than an exact list.
  EXPECT_THAT(take(), testing::Contains("send network::chunk::on::ChunksResponse to " + id(a)));
  // Every edit goes back to its player alone, applied or refused.
  for (int i = 0; i < 6; ++i) from(a.peer, entity::player::notify::PlayerDestroyVolume{{0, 1 << 30, 0}});
  from(a.peer, entity::player::notify::PlayerPlaceVolume{{0, 0, 0}, 2});
  // Seven edits within one tick all get through, six destroys and one place, so edits are not held
  // to one per tick as chunk requests are.
  std::vector<std::string> lines = take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "destroy " + p), 6);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "place " + p + " m=2"), 1);
  // One answer for each edit: 6 + 1 = 7.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "send entity::player::on::PlayerAttemptEditTerrain to " + id(a)), 7);
}

TEST_F(Routing, AdministratorsAndStrangersReachNothing) {
  Connection a = connect();
  take();
  auto [ours, theirs] = framework::create_channel_pair();
  // The stranger is in the pool, but no PeerConnected is raised for it, so no player belongs to
  // its id and its messages have nobody to act for.
  framework::PeerHandle stranger = side.get<framework::PeerPool>()->add_peer(std::move(ours));
  from(stranger.id(), network::chunk::on::RequestChunks{});
  from(stranger.id(), entity::player::notify::PlayerDestroyVolume{});
  from(stranger.id(), entity::player::notify::UpdatePlayer{});
  EXPECT_THAT(take(), testing::IsEmpty());
  // Nothing goes to a player that is gone.
  side.flush(PlayerLeft{a.player});
  // Removes the "left" line of the departure, which would otherwise spoil the empty check below.
  take();
  // Three events that name a player directly, the way other systems address one; with the mapping
  // gone none of them may turn into a send request.
  side.flush(TargetedChunksResponse{a.player, {}}, TargetedSetProvokingRadius{a.player, 1000},
             chunk::on::TerrainEditAttempted{a.player});
  EXPECT_THAT(take(), testing::IsEmpty());
}

TEST_F(Routing, HostilePeersGetOneRequestOfEachKindAndTheirLastPositionPerTick) {
  Connection a = connect();
  take();
  const std::string p = name(a);
  // One receive pass of a flooding peer: every message is queued before any is handled.
  auto raise = [&](auto message) {
    using M = decltype(message);
    // Only queues the event, unlike from(), which flushes each one. The whole flood is therefore
    // waiting when run() starts.
    side.handle().raise(FromPeer<M>{std::make_shared<const M>(std::move(message)), a.peer});
  };
  // Twenty messages, five of each kind. The positions run from 1 to 5, so the last one is 5, and i
  // % 2 gives the levels 1, 0, 1, 0, 1, which are two different requests.
  for (int i = 1; i <= 5; ++i) {
    raise(entity::player::notify::UpdatePlayer{{{i, 0, 0}}, {}});
    raise(network::chunk::on::RequestChunks{});
    raise(refresh_needed());
    raise(chunk::on::RequestRegions{static_cast<std::uint8_t>(i % 2), {}});
  }
  side.run();
  // Six lines remain of the twenty messages. Region requests are limited per level, so both levels
  // come through once, while a position is replaced by the newer one instead of being refused.
  EXPECT_THAT(take(), testing::UnorderedElementsAre("update " + p + " x=5", "chunks " + p, "refresh " + p,
                                                    "send network::ecs::on::RefreshEntities to " + id(a),
                                                    "regions " + p + " level=1", "regions " + p + " level=0"));
  const std::string response = "send network::chunk::on::ChunksResponse to " + id(a);
  side.flush(SyncChunks{});
  std::vector<std::string> lines = take();
  // The five queued requests share a single response.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), response), 1);
  // The next tick admits one of each again.
  side.flush(timing::Tick{});
  // These two arrive in separate flushes of the same tick, so the second is held back by the
  // tick's limit and not by having been queued together.
  from(a.peer, network::chunk::on::RequestChunks{});
  from(a.peer, network::chunk::on::RequestChunks{});
  EXPECT_THAT(take(), testing::ElementsAre("chunks " + p));
  side.flush(SyncChunks{});
  lines = take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), response), 1);
}

TEST_F(Routing, ConnectionsBeyondTheLimitAreReleased) {
  side.get_mut<server::ServerSettings>()->get_mut().max_players = 2;
  // Lets the changed setting reach the systems that use it before anybody connects.
  side.run();
  logging::Capture capture;
  Connection a = connect();
  Connection b = connect();
  Connection c = connect();
  EXPECT_EQ(side.get<ServerNetwork>()->player_count(), 2u);
  // c.player is a default entity here, so the check goes by the peer.
  EXPECT_FALSE(side.get<ServerNetwork>()->player_of(c.peer).has_value());
  EXPECT_TRUE(capture.contains("Player refused: the server is full."));
  // The refused peer is closed at the pool's next pass.
  side.flush(framework::ReceiveFromPeers{});
  // The test still holds c's far end, so it is the server that gave up the connection, not a
  // client that went away.
  EXPECT_FALSE(side.get<framework::PeerPool>()->contains(c.peer));
}

// One address holds at most its share of the places, whatever its ports; a place it gives up is its own again, and
// the host's own player is not counted against any address.
TEST_F(Routing, PlayersFromOneAddressAreCapped) {
  side.get_mut<server::ServerSettings>()->get_mut().max_players_per_address = 2;
  side.run();
  logging::Capture capture;
  Connection a = connect("10.0.0.1");
  Connection b = connect("10.0.0.1");
  Connection refused = connect("10.0.0.1");
  Connection other = connect("10.0.0.2");
  Connection host = connect("10.0.0.1", /*from_host=*/true);
  Connection in_process = connect();
  EXPECT_FALSE(side.get<ServerNetwork>()->player_of(refused.peer).has_value());
  EXPECT_EQ(side.get<ServerNetwork>()->player_count(), 5u);
  EXPECT_TRUE(capture.contains("Player refused: too many players from one address. (Peer: " + id(refused) +
                               ", Address: 10.0.0.1, Players: 2)"));
  // The address goes from two players to one, so the next connection fits and brings it back to
  // two, and the one after that is refused again.
  side.flush(PlayerLeft{a.player});
  Connection again = connect("10.0.0.1");
  EXPECT_TRUE(side.get<ServerNetwork>()->player_of(again.peer).has_value());
  Connection past = connect("10.0.0.1");
  EXPECT_FALSE(side.get<ServerNetwork>()->player_of(past.peer).has_value());
}

TEST_F(Routing, ThePoolHoldsWhatWaitsForAllPeersToTheSetting) {
  EXPECT_EQ(side.get<framework::PeerPool>()->unsent_bound(), server::ServerSettingsState{}.max_unsent_bytes);
  side.get_mut<server::ServerSettings>()->get_mut().max_unsent_bytes = 12345;
  // The pool keeps its old bound until this run passes the new setting on.
  side.run();
  EXPECT_EQ(side.get<framework::PeerPool>()->unsent_bound(), 12345u);
}

TEST_F(Routing, DisconnectRemovesThePlayerOnceWithTheReason) {
  Connection a = connect();
  take();
  logging::Capture capture;
  // The pool normally raises this when a channel fails; raised by hand, it lets the test choose
  // the reason that must show up in the log.
  side.flush(framework::PeerDisconnected{a.peer, {framework::IoErrorKind::timed_out, "The connection timed out."}});
  EXPECT_THAT(take(), testing::ElementsAre("left " + name(a)));
  EXPECT_TRUE(capture.contains("Player disconnected. (ID: " + name(a) + ", Reason: The connection timed out.)"));
  EXPECT_FALSE(side.get<ServerNetwork>()->peer_of(a.player).has_value());
  EXPECT_FALSE(side.get<ServerNetwork>()->player_of(a.peer).has_value());
  // A second departure, or a peer that never was a player, changes nothing.
  side.flush(PlayerLeft{a.player});
  // The peer is already unknown, so no further PlayerLeft may be raised for it. The line expected
  // below is the event flushed just above, which the recorder writes down like any other.
  side.flush(framework::PeerDisconnected{a.peer, {}});
  EXPECT_THAT(take(), testing::ElementsAre("left " + name(a)));  // only the departure raised here
}

// A client that connects and closes at once: whichever of its admission and its loss is handled first, no player
// outlives the connection.
TEST_F(Routing, APeerLostAroundItsAdmissionLeavesNoPlayer) {
  // The four ways in which the loss and the admission can meet. All of them run in the same
  // context, so the zero counts at the end of a round also show that the round before left
  // nothing.
  enum class Order { lost_before_admission, lost_while_admission_queued, lost_after_admission, lost_in_a_later_pass };
  for (Order order : {Order::lost_before_admission, Order::lost_while_admission_queued, Order::lost_after_admission,
                      Order::lost_in_a_later_pass}) {
    SCOPED_TRACE(static_cast<int>(order));
    auto [ours, theirs] = framework::create_channel_pair();
    framework::PeerHandle handle = side.get<framework::PeerPool>()->add_peer(std::move(ours));
    // Read now, since the handle moves into the event and the checks at the end still need the id.
    const PeerId peer = handle.id();
    // The client is gone before the server has looked at it, or only once it has become a player.
    if (order != Order::lost_in_a_later_pass) theirs.reset();
    framework::PeerConnected connected{framework::TakeOnce<framework::PeerHandle>(std::move(handle))};
    logging::Capture capture;
    switch (order) {
      case Order::lost_before_admission:  // the loss is reported (to nobody) before the admission is handled
        // This pass finds the closed channel and drops the peer while no player belongs to it; the
        // admission then comes for a peer that no longer exists.
        side.flush(framework::ReceiveFromPeers{});
        side.flush(std::move(connected));
        break;
      case Order::lost_while_admission_queued:
        // The loss is handled first here too, but the admission is already in the queue behind it.
        side.flush(framework::ReceiveFromPeers{}, std::move(connected));
        break;
      case Order::lost_after_admission:
        // The player is created first, and the pass that follows has to take it away again.
        side.flush(std::move(connected), framework::ReceiveFromPeers{});
        break;
      case Order::lost_in_a_later_pass:
        side.flush(std::move(connected));
        // Makes sure that a player did exist; without this the checks for its absence would pass
        // even if nobody had been admitted.
        EXPECT_TRUE(side.get<ServerNetwork>()->player_of(peer).has_value());
        theirs.reset();
        side.flush(framework::ReceiveFromPeers{});
        break;
    }
    EXPECT_FALSE(side.get<framework::PeerPool>()->contains(peer));
    EXPECT_FALSE(side.get<ServerNetwork>()->player_of(peer).has_value());
    // A peer lost before it was looked at says why it came to nothing.
    if (order == Order::lost_before_admission || order == Order::lost_while_admission_queued) {
      EXPECT_TRUE(capture.contains("Player not admitted: the peer was lost before its admission. (Peer: " +
                                   framework::to_string(peer) + ", Reason: The channel was closed.)"));
    }
    // Both the mapping and the entity must be gone. Nothing else puts entities into this bare
    // context, so the world has to be empty.
    EXPECT_EQ(side.get<ServerNetwork>()->player_count(), 0u);
    EXPECT_EQ(side.get<game::world::EntityWorld>()->world().size(), 0u);
  }
}

TEST_F(Routing, BroadcastsGoToEveryPlayerAndTheSendStepOrdersChunksFirst) {
  side.flush(timing::world::on::WorldTimeChanged{});
  // With nobody connected the broadcast is still requested, with an empty list of recipients.
  EXPECT_THAT(take(), testing::ElementsAre("send timing::world::on::SetTime to"));
  Connection a = connect();
  Connection b = connect();
  take();
  side.flush(timing::world::on::WorldTimeChanged{});
  // take() does not clear the sent requests, so the newest is at the back. The reference must not
  // be used after another flush, which may append to the vector and move its elements.
  const SendToPeer& sent = side.get<Recorder>()->sent.back();
  EXPECT_THAT(sent.recipients, testing::UnorderedElementsAre(a.peer, b.peer));
  take();
  // One event covers the whole send step; the routing splits it into its two halves in a fixed
  // order.
  side.flush(SendUpdates{});
  EXPECT_THAT(take(), testing::ElementsAre("sync chunks", "sync entities"));
}

TEST_F(Routing, ReleasingTheSystemLetsEveryPlayerGo) {
  Connection a = connect();
  Connection b = connect();
  // The recorder is the one system the fixture installed itself, so its removal also releases
  // ServerNetwork and the peer handles it holds.
  side.flush(framework::UninstallSystem::of<Recorder>());
  EXPECT_FALSE(side.contains<ServerNetwork>());
  for (Connection* c : {&a, &b}) {
    // An open channel with nothing in it gives an empty result, not an error, so the error is what
    // proves that the server's end is gone.
    auto received = c->far_end->receive();
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().text, framework::kChannelClosed);
  }
}

}  // namespace
}  // namespace server_network
