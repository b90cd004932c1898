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

}  // namespace
}  // namespace client::state
