// The joiner against scripted servers over in-process channels.
#include "game/client/client_network/game_joiner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "game/client/client_network/client_network_test_support.h"
#include "game/world/components.h"

namespace client_network {
namespace {

using testing::ElementsAre;
using namespace testing_support;

class GameJoinerTest : public testing::Test, public ClientFixture {};

TEST_F(GameJoinerTest, TheServersAdmissionPlacesThePlayerAndStartsTheGame) {
  ScriptedPeer server = start();
  // Something already at the index the server names goes.
  with_world([](ecs::World& w) { w.spawn_at(ecs::Entity{kPlayer.index, 1}, game::world::InanimateObject{}); });
  EXPECT_TRUE(joiner_installed());
  EXPECT_EQ(context.get<GameJoiner>()->server().id(), server.id);
  EXPECT_FALSE(link()->server());
  trace().clear();

  server.send(entity::player::on::PlayerEntered{kPlayer});
  receive();
  EXPECT_FALSE(joiner_installed());
  ASSERT_TRUE(in_game());
  // The switch came in its batch: the game's systems are up and the menu gone.
  EXPECT_THAT(trace(), ElementsAre("request state 1", "-menu", "+game"));
  EXPECT_EQ(context.get<client::state::GameContext>()->player(), kPlayer);
  // The connection and the player's entity outlived the joiner.
  EXPECT_EQ(link()->server().id(), server.id);
  const auto transform = component_of<Transform>(kPlayer);
  ASSERT_TRUE(transform.has_value());
  EXPECT_EQ(transform->position, glm::ivec3(512, 61440, 512));
  EXPECT_EQ(transform->rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(component_of<Velocity>(kPlayer), Velocity{});
  EXPECT_TRUE(component_of<game::world::Player>(kPlayer).has_value());
  EXPECT_FALSE(component_of<game::world::InanimateObject>(kPlayer).has_value());
  EXPECT_EQ(with_world([](ecs::World& w) { return w.size(); }), 1u);

  // A game left and another joined: the new player overwrites the old one in the game context.
  context.flush(client::state::RequestClientState{client::state::kMainMenuState});
  const ecs::Entity second{9, 1};
  ScriptedPeer other = join(second);
  EXPECT_TRUE(in_game());
  EXPECT_EQ(context.get<client::state::GameContext>()->player(), second);
  EXPECT_EQ(link()->server().id(), other.id);
}

TEST_F(GameJoinerTest, AdmissionsFromAnyoneButTheServerAreIgnored) {
  auto [stranger, stranger_handle] = add_peer();
  context.flush(framework::InstallSystem::of<GameJoiner>());
  // Before the server is known, and then from a peer that is not the server.
  stranger.send(entity::player::on::PlayerEntered{kPlayer});
  receive();
  auto [server, handle] = add_peer();
  context.flush(ServerConnected(std::move(handle)));
  stranger.send(entity::player::on::PlayerEntered{kPlayer});
  receive();
  EXPECT_TRUE(joiner_installed());
  EXPECT_FALSE(in_game());
  EXPECT_FALSE(context.get<client::state::GameContext>()->has_player());
  EXPECT_FALSE(link()->server());
  EXPECT_EQ(with_world([](ecs::World& w) { return w.size(); }), 0u);
}

TEST_F(GameJoinerTest, ASecondConnectionReleasesTheFirst) {
  ScriptedPeer first = start();
  auto [second, handle] = add_peer();
  context.flush(ServerConnected(std::move(handle)));
  EXPECT_EQ(context.get<GameJoiner>()->server().id(), second.id);
  receive();  // the pool closes the released peer
  EXPECT_FALSE(context.get<framework::PeerPool>()->contains(first.id));
  EXPECT_TRUE(context.get<framework::PeerPool>()->contains(second.id));
  // The closed first connection is none of the joiner's business any more.
  EXPECT_TRUE(joiner_installed());
  EXPECT_EQ(std::count(trace().begin(), trace().end(), "request state 0"), 0);
  // The first server's late admission counts for nothing; the second's does.
  second.send(entity::player::on::PlayerEntered{kPlayer});
  receive();
  EXPECT_TRUE(in_game());
}

TEST_F(GameJoinerTest, AServerLostBeforeItAdmitsThePlayerSendsTheMenuBackAndFreesTheJoiner) {
  logging::Capture log;
  ScriptedPeer server = start();
  trace().clear();
  server.end.reset();
  receive();
  EXPECT_TRUE(log.contains(std::string(kServerDisconnected) + std::string(framework::kChannelClosed)));
  EXPECT_THAT(trace(), ElementsAre("request state 0", "menu error: " + std::string(framework::kChannelClosed)));
  EXPECT_FALSE(joiner_installed());
  EXPECT_FALSE(context.contains<ServerLink>());
  EXPECT_FALSE(in_game());
  // "Play" again: a fresh joiner and link.
  ScriptedPeer again = join();
  EXPECT_TRUE(in_game());
  EXPECT_EQ(link()->server().id(), again.id);
}

TEST_F(GameJoinerTest, AConnectionTakenTwiceStops) {
  auto [server, handle] = add_peer();
  const ServerConnected connected(std::move(handle));
  const framework::PeerHandle taken = connected.server.take(kConnectionAlreadyTaken);
  EXPECT_DEATH(connected.server.take(kConnectionAlreadyTaken), kConnectionAlreadyTaken);
}

}  // namespace
}  // namespace client_network
