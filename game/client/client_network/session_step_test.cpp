// The link's per-frame session: the player's reports, the step, the re-application of the player's own state and
// the end of the session, against scripted servers over in-process channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "game/client/client_network/client_network_test_support.h"
#include "game/client/client_network/server_link.h"

namespace client_network {
namespace {

using testing::ElementsAre;
using namespace testing_support;

// The trace lines that start with one of `prefixes`, in order.
std::vector<std::string> only(std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> lines;
  for (const std::string& line : trace())
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return line.starts_with(p); }))
      lines.push_back(line);
  return lines;
}
// Counts elements equal to the whole of `name`, where `only` matches by prefix, so an error line
// has to be passed here with its full reason.
std::size_t count_of(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

constexpr std::string_view kUpdatePlayerName = "entity::player::notify::UpdatePlayer";

// Stands in for the blend of replicated entities, and moves the local player too.
struct PlayerMover {
  using Dependencies = framework::Dependencies<framework::Mutable<game::world::EntityWorld>>;
  static constexpr auto handlers() { return framework::handlers(&PlayerMover::on_frame); }
  explicit PlayerMover(Dependencies deps) : deps_(deps) {}
  void on_frame(const network::ecs::InterpolationFrame&) {
    auto world = deps_.get_mut<game::world::EntityWorld>();
    // The shift is 1000 so that a blend left standing could not be mistaken for the original
    // position. The player may be absent, and then the frame still counts in `moves`.
    if (Transform* t = world->world_mut().get<Transform>(kPlayer)) t->position.x += 1000;
    ++moves;
  }
  Dependencies deps_;
  int moves = 0;
};

class SessionStepTest : public testing::Test, public ClientFixture {};

TEST_F(SessionStepTest, APlayerStandingStillReportsEveryFrame) {
  ScriptedPeer server = join();
  // Takes what the join produced out of the way: the checks below expect exactly three reports and
  // require every message to be an UpdatePlayer.
  server.received();
  for (int i = 0; i < 3; ++i) frame();
  context.flush(framework::FlushPeers{});
  const std::vector<std::string> sent = server.received();
  EXPECT_EQ(count_of(sent, kUpdatePlayerName), 3u);
  for (const framework::Message& m : server.messages) {
    auto update = m.get<UpdatePlayer>();
    ASSERT_NE(update, nullptr);
    // The player does not move, so the transform read now is also the one that the two earlier
    // frames had to report.
    EXPECT_EQ(update->transform, *component_of<Transform>(kPlayer));
    EXPECT_EQ(update->velocity, Velocity{});
  }
}

TEST_F(SessionStepTest, TheStepUndoesWhatTheBlendDidToTheLocalPlayer) {
  ScriptedPeer server = join();
  context.flush(framework::InstallSystem::of<PlayerMover>());
  // Linear and angular parts are both nonzero, so a step that reset the velocity instead of
  // keeping it would fail the last check.
  const Velocity moving{{1.0f, 2.0f, 3.0f}, {0.0f, 0.5f, 0.0f}};
  with_world([&](ecs::World& w) { *w.get<Velocity>(kPlayer) = moving; });
  const Transform before = *component_of<Transform>(kPlayer);
  trace().clear();
  frame();
  // Proves that the blend really ran; without it, an unchanged transform would say nothing about
  // the step undoing the move.
  EXPECT_EQ(context.get<PlayerMover>()->moves, 1);
  // The order matters as much as the values. The update comes after the blend yet carries x=512,
  // the position from before it; a report built from the blended state would show 1512.
  EXPECT_THAT(only({"InterpolationFrame", "UpdatePlayer", "SetProvokingEntity", "SyncChunks"}),
              ElementsAre("InterpolationFrame", "UpdatePlayer x=512", "SetProvokingEntity 5v3", "SyncChunks"));
  EXPECT_EQ(component_of<Transform>(kPlayer), before);
  EXPECT_EQ(component_of<Velocity>(kPlayer), moving);
}

TEST_F(SessionStepTest, WithoutAServerAFrameSendsBlendsAndAppliesNothing) {
  ScriptedPeer server = start();  // the joiner holds it; the link does not yet
  // A held update is kept only for a chunk around a known player, so one is placed by hand at chunk (0, 0, 0).
  const ecs::Entity walker = with_world([](ecs::World& w) { return w.spawn(Transform{}); });
  context.flush(chunk::on::SetProvokingRadius{1000}, network::chunk::SetProvokingEntity{walker});
  network::chunk::on::ChunksUpdated updated;
  updated.updates.push_back({{0, 0, 0}, {}});
  context.flush(updated);
  // The setup itself flushed a SetProvokingEntity, so the trace is emptied before the frames that
  // must leave none.
  trace().clear();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(only({"InterpolationFrame", "UpdatePlayer", "SetProvokingEntity", "SyncChunks", "send"}).empty());
  // The held update is still waiting after three frames, so no frame tried to apply it.
  EXPECT_EQ(context.get<network::chunk::ClientChunkReceiver>()->pending_updates().size(), 1u);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(SessionStepTest, ALostServerIsLoggedThenTheMenuComesBackWithTheBareReason) {
  logging::Capture log;
  watched_log() = &log;
  ScriptedPeer server = join();
  // Another peer going away is none of the link's business.
  auto [stranger, handle] = add_peer();
  handle.release();
  frame();
  EXPECT_TRUE(in_game());
  EXPECT_FALSE(log.contains(kServerDisconnected));

  trace().clear();
  // Dropping the server's end closes the channel, and the next frame finds it closed.
  server.end.reset();
  frame();
  const std::string reason(framework::kChannelClosed);
  // The game set goes before the menu is installed, and the error follows the menu because the
  // menu has to exist to receive it. The log line comes before both.
  EXPECT_THAT(only({"request state", "-game", "+menu", "menu error"}),
              ElementsAre("request state 0", "-game", "+menu after the log line", "menu error: " + reason));
  EXPECT_TRUE(log.contains(std::string(kServerDisconnected) + reason));
  EXPECT_FALSE(in_game());
  EXPECT_FALSE(context.contains<ServerLink>());
  // `log` is a local, so the shared pointer must not outlive this scope.
  watched_log() = nullptr;
}

TEST_F(SessionStepTest, AServerThatTakesTheLocalPlayerAwayEndsTheSessionWithoutAStop) {
  using network::ecs::EntityRecord;
  using network::ecs::RecordKind;
  struct Row {
    const char* name;
    EntityRecord record;
  };
  // Two ways for the server's records to remove the player. The player is entity 5 version 3, so a
  // record for index 5 version 4 makes the old handle stale; the second row keeps the handle but
  // leaves it without components.
  const Row rows[] = {
      {"replaced by a newer entity at its index", EntityRecord{ecs::Entity{kPlayer.index, 4}, {}, 1, RecordKind::Full}},
      {"stripped of its components", EntityRecord{kPlayer, {}, 1, RecordKind::Full}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::Capture log;
    // Each row needs its own client, because the session of the row before has ended. `log` is
    // declared first and so outlives it.
    ClientFixture client;
    ScriptedPeer server = client.join();
    server.send(network::ecs::on::RefreshEntities{network::ecs::RecordList({row.record})});
    // More than one frame runs so that the count of exactly one also shows the error is not
    // repeated once the session is over.
    for (int i = 0; i < 3; ++i) client.frame();
    EXPECT_FALSE(client.in_game());
    EXPECT_EQ(count_of(trace(), std::string("menu error: ") + kLocalPlayerRemoved), 1u);
    EXPECT_TRUE(log.contains(std::string(kServerDisconnected) + kLocalPlayerRemoved));
  }
}

TEST_F(SessionStepTest, ALocalUpdateOverwritesThePlayersOwnState) {
  ScriptedPeer server = join();
  UpdatePlayer update;
  update.transform.position = {7, 8, 9};
  update.velocity.linear = {1.0f, 0.0f, 0.0f};
  context.flush(update);
  EXPECT_EQ(component_of<Transform>(kPlayer), update.transform);
  EXPECT_EQ(component_of<Velocity>(kPlayer), update.velocity);

  // Without its Velocity, nothing is written; while connected, only the server's records can have stripped the
  // player, so the session ends there, without a stop.
  with_world([](ecs::World& w) { w.remove<Velocity>(kPlayer); });
  UpdatePlayer other = update;
  other.transform.position = {1, 1, 1};
  trace().clear();
  context.flush(other);
  // No frame runs between the flush and this check: handling the update is itself enough to end
  // the session.
  EXPECT_FALSE(in_game());
  EXPECT_EQ(count_of(trace(), std::string("menu error: ") + kLocalPlayerRemoved), 1u);
}

TEST_F(SessionStepTest, ALocalUpdateForAMissingPlayerWithoutAServerStops) {
  // Only the link is installed and no server joins, while the game context names a player that was
  // never spawned. With no server whose records could explain the loss, the update ends the
  // process instead of the session.
  context.flush(framework::InstallSystem::of<ServerLink>());
  context.get_mut<client::state::GameContext>()->set_player(kPlayer);
  EXPECT_DEATH(context.flush(UpdatePlayer{}), kCouldNotFindPlayer);
}

}  // namespace
}  // namespace client_network
