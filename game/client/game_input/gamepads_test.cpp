// Gamepads without hardware: SDL's virtual joysticks, described as game controllers, with test mappings given the
// way a player gives them, in SDL_GAMECONTROLLERCONFIG.

#include "game/client/game_input/gamepads.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/log.h"
#include "game/client/game_input/game_input_fixture.h"
#include "game/hal/event_loop/translate.h"

namespace client::game_input {
namespace {

using testing::GameInputFixture;

// A virtual pad. It holds SDL's joystick part while it lives, so a game's gamepads stop for real (forgetting the
// mappings) only after the pad is gone. A plain joystick is a gamepad only through a mapping; a game-controller
// one brings SDL's own mapping.
class VirtualPad {
 public:
  explicit VirtualPad(SDL_JoystickType type = SDL_JOYSTICK_TYPE_UNKNOWN) {
    EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(type);
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = 0x1209;
    desc.product_id = 0x0b12;
    desc.name = "Brickray test pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(index);
    EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    id_ = SDL_JoystickInstanceID(joystick_);
  }
  ~VirtualPad() {
    SDL_JoystickClose(joystick_);
    for (int index = 0; index < SDL_NumJoysticks(); ++index)
      if (SDL_JoystickGetDeviceInstanceID(index) == id_) SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(id_); }
  // A mapping of the plain pad with its first two buttons as a and b, as a player writes it into the variable.
  static std::string mapping(const char* a, const char* b) {
    char guid[64];
    {
      VirtualPad probe;
      SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(probe.joystick_), guid, sizeof guid);
    }
    return std::string(guid) + ",Brickray test pad,a:" + a + ",b:" + b + ",x:b2,y:b3,leftx:a0,lefty:a1,platform:Linux,";
  }
  void button(int button, bool down) { SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0); }
  void axis(int axis, std::int16_t value) { SDL_JoystickSetVirtualAxis(joystick_, axis, value); }

 private:
  SDL_Joystick* joystick_ = nullptr;
  SDL_JoystickID id_ = -1;
};

// What the window loop does: SDL's events pumped, the controller ones handed to the gamepad sink; then a redraw.
void redraw(GameInputFixture& f) {
  SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1)
    if (hal::is_gamepad_event(event)) f.input()->queue_gamepad_event(event);
  f.context.flush(hal::PlatformEvent::of(hal::PlatformEvent::kRedrawRequested));
}

struct ConfigVariable {
  explicit ConfigVariable(const std::string& value) { set(value); }
  ~ConfigVariable() { unsetenv("SDL_GAMECONTROLLERCONFIG"); }
  void set(const std::string& value) { setenv("SDL_GAMECONTROLLERCONFIG", value.c_str(), 1); }
};

bool pressed(GameInputFixture& f, std::string_view action) {
  return f.input()->input().state(kLocalUser, action)->pressed;
}

TEST(Gamepads, ButtonsAndTheStickReachTheActionsByTheVariablesMapping) {
  ConfigVariable config(VirtualPad::mapping("b1", "b0"));  // a and b swapped
  logging::Capture capture;
  GameInputFixture f;
  ASSERT_TRUE(f.input()->gamepads_available());
  VirtualPad pad;
  redraw(f);
  EXPECT_TRUE(capture.contains("assigning Gamepad(" + std::to_string(pad.id()) + ") to user 0"));

  // Button 0 is b (East) by the variable's mapping: a build edit, not the pointer lock.
  pad.button(0, true);
  redraw(f);
  EXPECT_TRUE(pressed(f, kPlaceItem));
  EXPECT_FALSE(pressed(f, kLockPointer));
  pad.button(0, false);
  pad.button(1, true);  // a: South, bound three times
  redraw(f);
  EXPECT_FALSE(pressed(f, kPlaceItem));
  EXPECT_TRUE(pressed(f, kLockPointer));
  EXPECT_TRUE(pressed(f, kSwapItem));
  EXPECT_TRUE(pressed(f, kRegionLock));
  pad.button(1, false);
  pad.button(3, true);  // y: North jumps and destroys
  redraw(f);
  EXPECT_TRUE(pressed(f, kBreakItem));
  EXPECT_EQ(f.input()->input().state(kLocalUser, kMoveJump)->value, 1.0f);

  // The stick pushed up (SDL's y negative) moves forward.
  pad.button(3, false);
  pad.axis(1, -32768);
  redraw(f);
  EXPECT_EQ(f.input()->input().state(kLocalUser, kMoveParallel)->value, 1.0f);
  // Every redraw above was a frame too: a's press freed the pointer. Locked again, the stick moves.
  EXPECT_FALSE(f.input()->pointer_locked());
  f.input()->set_pointer_locked(true);
  f.frame();
  EXPECT_EQ(f.recorder().move.velocity, glm::vec4(0.0f, 0.0f, 1.0f, 0.0f));
}

TEST(Gamepads, WithoutTheVariableAPlainJoystickIsNoGamepad) {
  unsetenv("SDL_GAMECONTROLLERCONFIG");
  GameInputFixture f;
  VirtualPad pad;
  redraw(f);
  EXPECT_EQ(f.input()->input().user_gamepad(kLocalUser), std::nullopt);
}

TEST(Gamepads, APadAttachedWhilePlayingIsAssignedAtTheNextRedraw) {
  unsetenv("SDL_GAMECONTROLLERCONFIG");
  logging::Capture capture;
  GameInputFixture f;
  ASSERT_TRUE(f.input()->gamepads_available());
  redraw(f);
  EXPECT_EQ(f.input()->input().user_gamepad(kLocalUser), std::nullopt);

  VirtualPad pad(SDL_JOYSTICK_TYPE_GAMECONTROLLER);
  const std::string line = "assigning Gamepad(" + std::to_string(pad.id()) + ") to user 0";
  EXPECT_FALSE(capture.contains(line));
  redraw(f);
  EXPECT_TRUE(capture.contains(line));
  EXPECT_EQ(f.input()->input().user_gamepad(kLocalUser), pad.id());
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
  redraw(f);
  EXPECT_EQ(f.input()->input().state(kLocalUser, kMovePerpendicular)->value, 1.0f);
}

TEST(Gamepads, EachEntryReadsTheVariableAgain) {
  const std::string swapped = VirtualPad::mapping("b1", "b0");
  const std::string straight = VirtualPad::mapping("b0", "b1");
  ConfigVariable config(swapped);
  GameInputFixture f;
  {
    VirtualPad pad;
    redraw(f);
    pad.button(0, true);
    redraw(f);
    EXPECT_TRUE(pressed(f, kPlaceItem));
    EXPECT_FALSE(pressed(f, kLockPointer));
  }
  f.context.flush(framework::UninstallSystem::of<GameInput>());
  config.set(straight);
  f.context.flush(framework::InstallSystem::of<GameInput>());
  ASSERT_TRUE(f.input()->gamepads_available());
  VirtualPad pad;
  redraw(f);
  pad.button(0, true);
  redraw(f);
  EXPECT_TRUE(pressed(f, kLockPointer));
  EXPECT_FALSE(pressed(f, kPlaceItem));
}

TEST(Gamepads, TriggersPressAtThreeQuartersAndReleaseBelowTwoThirds) {
  unsetenv("SDL_GAMECONTROLLERCONFIG");
  VirtualPad pad(SDL_JOYSTICK_TYPE_GAMECONTROLLER);
  auto gamepads = SdlGamepads::start();
  ASSERT_TRUE(gamepads.has_value());
  ASSERT_EQ((*gamepads)->open_connected(), std::vector<std::uint32_t>{pad.id()});
  std::vector<std::pair<std::int16_t, bool>> steps = {{24000, false}, {24600, true}, {22000, true},
                                                      {21200, false}, {32767, true}, {0, false}};
  bool held = false;
  for (const auto& [raw, expect] : steps) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERAXISMOTION;
    event.caxis.which = static_cast<SDL_JoystickID>(pad.id());
    event.caxis.axis = SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    event.caxis.value = raw;
    (*gamepads)->queue(event);
    std::vector<GamepadChange> changes;
    (*gamepads)->drain(changes);
    for (const GamepadChange& change : changes)
      if (change.input == Input::gamepad(GamepadButton::kRightTrigger))
        held = change.change.kind == InputChange::Kind::kPressed;
    EXPECT_EQ(held, expect) << raw;
  }
}

}  // namespace
}  // namespace client::game_input
