/*
 * Checks the translation of single events first, then how a whole game context reacts to streams
 * of them. The small builders wrap SDL events under their platform tags; the Translate tests hand
 * these straight to key_of and translate_input, while the PumpPlatformEvent tests flush them
 * through a GameInputFixture's context. There a redraw event runs a frame, and the tests compare
 * the events recorded in it, the action state and the window's warps. Where the redraw stands
 * among the other events is therefore part of what is tested.
 */
#include "game/client/game_input/translate.h"

#include <gtest/gtest.h>

#include "game/client/game_input/game_input_fixture.h"

namespace client::game_input {
namespace {

using P = hal::PlatformEvent;
using testing::GameInputFixture;
using Names = std::vector<std::string>;

P key_event(SDL_Scancode scancode, bool down) {
  SDL_Event sdl{};
  sdl.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  sdl.key.keysym.scancode = scancode;
  return P(down ? P::kKeyboardInputFirst : P::kKeyboardInputFirst + 1, sdl);
}
// Press and release share the kMouseInput tag, unlike keys, which have one tag for each; only the
// SDL type tells them apart.
P button_event(std::uint8_t button, bool down) {
  SDL_Event sdl{};
  sdl.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  sdl.button.button = button;
  return P(P::kMouseInput, sdl);
}
P focus_event(bool gained) {
  SDL_Event sdl{};
  sdl.type = SDL_WINDOWEVENT;
  sdl.window.event = gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
  return P(P::kFocused, sdl);
}
P cursor_event(int x, int y) {
  SDL_Event sdl{};
  sdl.type = SDL_MOUSEMOTION;
  sdl.motion.x = x;
  sdl.motion.y = y;
  return P(P::kCursorMoved, sdl);
}
P redraw() { return P::of(P::kRedrawRequested); }

// The table takes ends of the runs that key_of maps by offset, such as A and Z or F12 next to F13,
// where a shifted enumerator or a wrong bound would show. A nullopt row means that key_of finds no
// key and that translate_input drops the whole event.
TEST(Translate, KeysByPhysicalPosition) {
  struct Case {
    SDL_Scancode scancode;
    std::optional<Key> key;
  } cases[] = {
      {SDL_SCANCODE_A, Key::kKeyA},           {SDL_SCANCODE_Z, Key::kKeyZ},
      {SDL_SCANCODE_1, Key::kDigit1},         {SDL_SCANCODE_0, Key::kDigit0},
      {SDL_SCANCODE_9, Key::kDigit9},         {SDL_SCANCODE_F12, Key::kF12},
      {SDL_SCANCODE_F13, Key::kF13},          {SDL_SCANCODE_F24, Key::kF24},
      {SDL_SCANCODE_KP_0, Key::kNumpad0},     {SDL_SCANCODE_KP_9, Key::kNumpad9},
      {SDL_SCANCODE_KP_ENTER, Key::kNumpadEnter}, {SDL_SCANCODE_LSHIFT, Key::kShiftLeft},
      {SDL_SCANCODE_RGUI, Key::kMetaRight},   {SDL_SCANCODE_GRAVE, Key::kBackquote},
      {SDL_SCANCODE_APOSTROPHE, Key::kQuote}, {SDL_SCANCODE_NUMLOCKCLEAR, Key::kNumLock},
      {SDL_SCANCODE_SEMICOLON, std::nullopt}, {SDL_SCANCODE_KP_PERIOD, std::nullopt},
      {SDL_SCANCODE_NONUSBACKSLASH, std::nullopt}, {SDL_SCANCODE_INTERNATIONAL1, std::nullopt},
      {SDL_SCANCODE_INTERNATIONAL3, std::nullopt}, {SDL_SCANCODE_APPLICATION, std::nullopt},
      {SDL_SCANCODE_KP_EQUALS, std::nullopt}, {SDL_SCANCODE_MUTE, std::nullopt},
      {SDL_SCANCODE_COPY, std::nullopt},      {SDL_SCANCODE_UNKNOWN, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_of(c.scancode), c.key) << SDL_GetScancodeName(c.scancode);
    const auto translated = translate_input(key_event(c.scancode, true));
    EXPECT_EQ(translated.has_value(), c.key.has_value());
    if (translated) {
      EXPECT_EQ(translated->device, Device::keyboard());
      EXPECT_EQ(translated->input, Input::key(*c.key));
    }
  }
}

TEST(Translate, MouseButtonsAndTheLineForButtonsTheGameDoesNotKnow) {
  struct Case {
    std::uint8_t button;
    std::optional<MouseButton> input;
    std::string line;
  } cases[] = {
      {SDL_BUTTON_LEFT, MouseButton::kLeft, ""},
      {SDL_BUTTON_MIDDLE, MouseButton::kMiddle, ""},
      {SDL_BUTTON_RIGHT, MouseButton::kRight, ""},
      {SDL_BUTTON_X1, std::nullopt, "ERROR failed to parse button id Back\n"},
      {SDL_BUTTON_X2, std::nullopt, "ERROR failed to parse button id Forward\n"},
      {7, std::nullopt, "ERROR failed to parse button id Other(7)\n"},
  };
  for (const Case& c : cases) {
    // Both directions are tried for each button, because the error line is due on press and on
    // release.
    for (const bool down : {true, false}) {
      ::testing::internal::CaptureStdout();
      const auto translated = translate_input(button_event(c.button, down));
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << int{c.button};
      // Stops the test on a mismatch, since the check below dereferences c.input, which is empty
      // for the unknown buttons.
      ASSERT_EQ(translated.has_value(), c.input.has_value());
      if (translated) {
        EXPECT_EQ(translated->input, Input::mouse(*c.input));
        EXPECT_EQ(translated->change.kind, down ? InputChange::Kind::kPressed : InputChange::Kind::kReleased);
      }
    }
  }
}

TEST(Translate, TheWheelCountsInLines) {
  SDL_Event sdl{};
  sdl.type = SDL_MOUSEWHEEL;
  sdl.wheel.preciseX = 0.5f;
  sdl.wheel.preciseY = -2.0f;
  const auto translated = translate_input(P(P::kMouseWheel, sdl));
  ASSERT_TRUE(translated.has_value());
  EXPECT_EQ(translated->input, Input::wheel());
  EXPECT_EQ(translated->change.x, 0.5f);
  EXPECT_EQ(translated->change.y, -2.0f);
  // Events that are no inputs.
  EXPECT_FALSE(translate_input(redraw()).has_value());
  EXPECT_FALSE(translate_input(focus_event(false)).has_value());
}

TEST(PumpPlatformEvent, AKeyHeldOverSeveralRedrawsIsFreshOnce) {
  GameInputFixture f;
  std::vector<bool> fresh;
  f.context.flush(key_event(SDL_SCANCODE_G, true));
  for (int frame = 0; frame < 4; ++frame) {
    // The repeat comes before the redraw in the same flush, so each frame runs with another
    // key-down already in. A repeat that counted as a new press would put true in the later
    // entries of fresh.
    f.context.flush(key_event(SDL_SCANCODE_G, true), redraw());  // repeats while held
    fresh.push_back(f.input()->input().state(kLocalUser, kSwapItem)->fresh_press());
  }
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, false, false}));

  f.context.flush(key_event(SDL_SCANCODE_G, false), redraw());
  EXPECT_FALSE(f.input()->input().state(kLocalUser, kSwapItem)->pressed);
  // Semicolon changes nothing.
  f.context.flush(key_event(SDL_SCANCODE_SEMICOLON, true), redraw());
  EXPECT_EQ(f.input()->input().last_input_at(kLocalUser), f.clock->now());
}

// A frame on the CPU renderer outlasts a tap: press and release arrive before the same redraw. The tap acts once,
// in that redraw's frame, like a press held over it; several taps before one redraw count as one.
TEST(PumpPlatformEvent, ATapInsideOneFrameActsOnce) {
  struct Case {
    const char* name;
    std::vector<P> tap;
    Names first_frame;
  } cases[] = {
      {"G swaps the material",
       {key_event(SDL_SCANCODE_G, true), key_event(SDL_SCANCODE_G, false)},
       {"SetPlayerRotation", "SelectedMaterialChanged", "MovePlayer"}},
      {"T frees the pointer", {key_event(SDL_SCANCODE_T, true), key_event(SDL_SCANCODE_T, false)},
       {"CursorStateChanged", "SetCursorPosition", "MovePlayer"}},
      {"a left click destroys",
       {button_event(SDL_BUTTON_LEFT, true), button_event(SDL_BUTTON_LEFT, false)},
       {"SetPlayerRotation", "PlayerDestroyVolume", "MovePlayer"}},
      {"a right click builds",
       {button_event(SDL_BUTTON_RIGHT, true), button_event(SDL_BUTTON_RIGHT, false)},
       {"SetPlayerRotation", "PlayerPlaceVolume", "MovePlayer"}},
      {"L asks for the region lock",
       {key_event(SDL_SCANCODE_L, true), key_event(SDL_SCANCODE_L, false)},
       {"SetPlayerRotation", "ToggleRegionLock", "MovePlayer"}},
      {"two taps of G before one redraw swap once",
       {key_event(SDL_SCANCODE_G, true), key_event(SDL_SCANCODE_G, false), key_event(SDL_SCANCODE_G, true),
        key_event(SDL_SCANCODE_G, false)},
       {"SetPlayerRotation", "SelectedMaterialChanged", "MovePlayer"}},
  };
  for (const Case& c : cases) {
    GameInputFixture f;
    // Flushed one by one with no redraw between them, so the release is in before a frame has seen
    // the press.
    for (const P& event : c.tap) f.context.flush(event);
    // Drops what was recorded before the redraw, so the comparison covers that frame alone.
    f.recorded().clear();
    f.context.flush(redraw());
    EXPECT_EQ(f.recorded(), c.first_frame) << c.name;
    // The release shows in the next frame: nothing acts again, however long the wait.
    for (int frame = 0; frame < 3; ++frame) {
      // A second passes before each further frame, so an action that fired again after a delay
      // would show up too.
      f.clock->advance(timing::Duration::from_secs(1));
      f.recorded().clear();
      f.context.flush(redraw());
      // A locked pointer sends the player's rotation in a quiet frame, a free one does not; after
      // the tap of T the pointer is free and MovePlayer alone remains.
      const Names quiet = f.input()->pointer_locked() ? Names{"SetPlayerRotation", "MovePlayer"} : Names{"MovePlayer"};
      EXPECT_EQ(f.recorded(), quiet) << c.name << ", frame " << frame + 1;
    }
    EXPECT_FALSE(f.input()->input().state(kLocalUser, kSwapItem)->pressed) << c.name;
  }
  // The swap went one material on, not two.
  GameInputFixture f;
  f.context.flush(key_event(SDL_SCANCODE_G, true), key_event(SDL_SCANCODE_G, false), redraw());
  // The second redraw is the frame in which the release shows; a swap acting on it as well would
  // leave the index at 2.
  f.context.flush(redraw());
  EXPECT_EQ(f.context.get<state::SelectedMaterial>()->index(), 1u);
}

TEST(PumpPlatformEvent, TheRedrawUpdatesBeforeTheFrameStepSeesIt) {
  GameInputFixture f;
  // T locked at construction; the redraw's FrameTick toggles it off in the same flush.
  f.context.flush(key_event(SDL_SCANCODE_T, true));
  // Cleared between key-down and redraw, so the events compared below come from the redraw's
  // flush.
  f.recorded().clear();
  f.context.flush(redraw());
  EXPECT_FALSE(f.input()->pointer_locked());
  // SetPlayerRotation is absent from the list: the frame step already saw the pointer free,
  // although it was still locked when the redraw came in.
  EXPECT_EQ(f.recorded(), (std::vector<std::string>{"CursorStateChanged", "SetCursorPosition", "MovePlayer"}));
}

TEST(PumpPlatformEvent, FocusLossFreesALockedPointerAndPutsTheCursorBack) {
  GameInputFixture f;
  // The pointer is locked here, so this moves the tracked position but not the one saved for the
  // unlock, which stays (0, 0).
  f.context.flush(cursor_event(120, 45));
  EXPECT_EQ(f.input()->cursor_position(), glm::vec2(120, 45));
  f.context.flush(focus_event(true));
  EXPECT_TRUE(f.input()->pointer_locked());
  f.context.flush(focus_event(false));
  EXPECT_FALSE(f.input()->pointer_locked());
  // The lock at construction saved (0, 0): the first unlock goes to the client area's origin.
  EXPECT_EQ(f.window->warps, (std::vector<glm::ivec2>{{0, 0}}));
  EXPECT_FALSE(f.window->grabbed);
  EXPECT_TRUE(f.window->cursor_visible);

  // Locked again at (120, 45), then freed: back there. Focus loss while free changes nothing.
  f.input()->set_pointer_locked(true);
  f.context.run();
  // Motion and focus loss share one flush: the cursor goes to (300, 200) while locked, yet the
  // unlock returns to the (120, 45) saved when the lock was taken.
  f.context.flush(cursor_event(300, 200), focus_event(false));
  f.context.flush(focus_event(false));
  // The list of warps adds up over the test, so the last focus loss, with the pointer already
  // free, would show as a third entry if it moved the cursor.
  EXPECT_EQ(f.window->warps, (std::vector<glm::ivec2>{{0, 0}, {120, 45}}));
}

}  // namespace
}  // namespace client::game_input
