/*
 * Checks the life of the player handle: unset after installation, overwritten by each join and
 * kept bit for bit. The death tests run the failing read in a child process, so the stop does not
 * end the test run.
 */
#include "game/client/state/game_context.h"

#include <gtest/gtest.h>

namespace client::state {
namespace {

TEST(GameContext, ReadingBeforeTheFirstJoinStops) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<GameContext>());
  EXPECT_FALSE(context.get<GameContext>()->has_player());
  EXPECT_DEATH(context.get<GameContext>()->player(), "Game context was not initialized prior to use.");
}

TEST(GameContext, EachJoinOverwritesThePlayer) {
  GameContext game;
  game.set_player({7, 3});
  EXPECT_EQ(game.player(), (ecs::Entity{7, 3}));
  game.set_player({1, 9});
  EXPECT_EQ(game.player(), (ecs::Entity{1, 9}));
}

TEST(GameContext, HoldsTheReceivedHandleBitForBit) {
  // The extremes of both halves, as a server may send them: nothing is masked, swapped or renumbered.
  const ecs::Entity cases[] = {{0, 1}, {0xFFFFFFFFu, 1}, {0, 0xFFFFFFFFu}, {0x12345678u, 0x9ABCDEF0u}};
  GameContext game;
  for (const ecs::Entity entity : cases) {
    game.set_player(entity);
    EXPECT_TRUE(game.has_player());
    EXPECT_EQ(game.player().to_bits(), entity.to_bits()) << entity;
  }
}

// The 5 in the other half does not help: has_player looks at the generation alone, so the write is
// accepted and the read still stops.
TEST(GameContext, AHandleOfGenerationZeroNamesNoPlayer) {
  GameContext game;
  game.set_player({5, 0});
  EXPECT_FALSE(game.has_player());
  EXPECT_DEATH(game.player(), "Game context was not initialized prior to use.");
}

}  // namespace
}  // namespace client::state
