/*
 * These tests cover GameInput's life cycle: what starting and leaving raise, how a saved cursor
 * position becomes unsigned pixels, and that a reinstall begins from defaults. They act on the
 * input, let the context handle what is pending, then read the recorder, the cursor state or the
 * fake window.
 */
#include "game/client/game_input/game_input.h"

#include <gtest/gtest.h>

#include "game/client/game_input/frame_math.h"
#include "game/client/game_input/game_input_fixture.h"

namespace client::game_input {
namespace {

using testing::GameInputFixture;
using Names = std::vector<std::string>;

TEST(GameInput, AGameStartsWithThePointerLockedAndReleasedActions) {
  GameInputFixture f(false);
  f.context.flush(framework::InstallSystem::of<GameInput>());
  EXPECT_EQ(f.recorded(), (Names{"CursorStateChanged"}));
  EXPECT_TRUE(f.input()->pointer_locked());
  EXPECT_TRUE(f.context.get<hal::CursorState>()->get().grab);
  EXPECT_TRUE(f.window->grabbed);
  EXPECT_FALSE(f.window->cursor_visible);
  EXPECT_EQ(f.input()->restore_cursor_position(), glm::vec2(0.0f));
  // The manual clock hasn't moved, so equality means the first edit is due at once.
  EXPECT_EQ(f.input()->next_edit_at(), f.clock->now());
  EXPECT_FALSE(f.input()->input().state(kLocalUser, kBreakItem)->pressed);
}

TEST(GameInput, LeavingFreesALockedPointerAndNothingElse) {
  {
    GameInputFixture f;
    f.context.flush(framework::UninstallSystem::of<GameInput>());
    EXPECT_EQ(f.recorded(), (Names{"CursorStateChanged", "SetCursorPosition"}));
    // The pointer never moved here, so the position restored on leaving is still the initial zero.
    EXPECT_EQ(f.recorder().cursor.x, 0u);
    EXPECT_FALSE(f.context.get<hal::CursorState>()->get().grab);
  }
  {
    GameInputFixture f;
    f.input()->set_pointer_locked(false);
    f.context.run();
    // Drops the events of the unlock itself, so an empty list below speaks for the uninstall
    // alone.
    f.recorded().clear();
    f.context.flush(framework::UninstallSystem::of<GameInput>());
    EXPECT_EQ(f.recorded(), Names{});
  }
}

TEST(GameInput, SavedCursorPositionsSaturateWhenSent) {
  // The value 4294967040 is 2^32 - 256, the largest float below 2^32, and must convert exactly,
  // while 5e9 clamps. Fractions are cut off and NaN gives 0.
  struct Case {
    float value;
    std::uint32_t sent;
  } cases[] = {{-3.5f, 0}, {10.75f, 10}, {std::nanf(""), 0}, {5e9f, UINT32_MAX}, {4294967040.0f, 4294967040u}};
  for (const Case& c : cases) EXPECT_EQ(saturate_u32(c.value), c.sent) << c.value;
  EXPECT_EQ(saturate_i32(std::nanf("")), 0);
  EXPECT_EQ(saturate_i32(-3e9f), INT32_MIN);
  EXPECT_EQ(saturate_i32(3e9f), INT32_MAX);

  // A cursor left of the window when the pointer was locked comes back at x = 0.
  GameInputFixture f;
  f.input()->set_pointer_locked(false);
  SDL_Event sdl{};
  sdl.type = SDL_MOUSEMOTION;
  sdl.motion.x = -3;
  sdl.motion.y = 7;
  f.context.flush(hal::PlatformEvent(hal::PlatformEvent::kCursorMoved, sdl));
  // Locking saves the cursor at (-3, 7); unlocking sends it back as (0, 7).
  f.input()->set_pointer_locked(true);
  f.input()->set_pointer_locked(false);
  f.context.run();
  EXPECT_EQ(f.recorder().cursor.x, 0u);
  EXPECT_EQ(f.recorder().cursor.y, 7u);
}

TEST(GameInput, EveryEntryBuildsAFreshInstance) {
  GameInputFixture f;
  // A held action in the old instance would show up as pressed below if any state were carried
  // over.
  f.set(kSwapItem, true, true);
  f.frame();
  f.context.flush(framework::UninstallSystem::of<GameInput>(), framework::InstallSystem::of<GameInput>());
  EXPECT_TRUE(f.input()->pointer_locked());
  EXPECT_FALSE(f.input()->input().state(kLocalUser, kSwapItem)->pressed);
}

}  // namespace
}  // namespace client::game_input
