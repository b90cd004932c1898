#include <gtest/gtest.h>

#include "game/client/game_input/game_input_fixture.h"

namespace client::game_input {
namespace {
using testing::GameInputFixture;
TEST(FrameStep, Smoke) {
  GameInputFixture f;
  EXPECT_EQ(f.frame(), (std::vector<std::string>{"SetPlayerRotation", "MovePlayer"}));
}
}  // namespace
}  // namespace client::game_input
