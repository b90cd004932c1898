/*
 * Tests the action layer through a small harness with one user and the default actions. Keyboard
 * events go straight into the layer, while gamepad events queue in a fake source until `update`
 * drains them, so gamepad checks need an update first. The cases cover axis sums, the sampling of
 * presses into single fresh frames, and how devices are assigned, replaced or ignored.
 */
#include "game/client/game_input/action_layer.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "game/client/game_input/game_input.h"

namespace client::game_input {
namespace {

class FakeGamepads final : public GamepadSource {
 public:
  // Emptying the queue makes each event act in one update only.
  void drain(std::vector<GamepadChange>& changes) override {
    changes.insert(changes.end(), pending.begin(), pending.end());
    pending.clear();
  }
  std::vector<GamepadChange> pending;
};

struct Layer {
  // Declared before `layer` because members are initialised in this order: the fake is created
  // first, then handed over. The layer owns it, and this pointer only lets tests queue events.
  FakeGamepads* gamepads;
  ActionLayer layer;
  timing::Instant now = timing::Instant::from_parts(5, 0);

  explicit Layer(std::vector<std::uint32_t> connected = {})
      : gamepads(new FakeGamepads()), layer(std::unique_ptr<GamepadSource>(gamepads)) {
    // Gamepads are added before there is a user, so they wait and are assigned in this order by
    // `add_user`. The default actions come last and still reach the user, since new sets are
    // enabled for existing users.
    for (std::uint32_t id : connected) layer.add_device(Device::gamepad(id));
    layer.add_user();
    declare_default_actions(layer);
  }
  void key(Key key, bool down) {
    layer.send(Device::keyboard(), Input::key(key), down ? InputChange::pressed() : InputChange::released(), now);
  }
  void pad(std::uint32_t id, GamepadButton button, bool down) {
    gamepads->pending.push_back({GamepadChange::Kind::kInput, id, Input::gamepad(button),
                                 down ? InputChange::pressed() : InputChange::released()});
  }
  void stick(std::uint32_t id, GamepadAxis axis, float value) {
    gamepads->pending.push_back({GamepadChange::Kind::kInput, id, Input::gamepad(axis), InputChange::value(value)});
  }
  // Dereferences without a check, so it may be used only for actions that have a state; tests of
  // missing ones ask the layer directly.
  ActionState state(std::string_view action) const { return *layer.state(kLocalUser, action); }
};

TEST(ActionLayer, AxesSumTheirHeldInputs) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    bool north;
    std::string_view action;
    float value;
  } cases[] = {
      {"W and S cancel", {Key::kKeyW, Key::kKeyS}, false, kMoveParallel, 0.0f},
      {"S alone", {Key::kKeyS}, false, kMoveParallel, -1.0f},
      {"Space and Left Shift cancel", {Key::kSpace, Key::kShiftLeft}, false, kMoveJump, 0.0f},
      {"Space and the North button add up", {Key::kSpace}, true, kMoveJump, 2.0f},
      {"D and A cancel", {Key::kKeyD, Key::kKeyA}, false, kMovePerpendicular, 0.0f},
  };
  for (const Case& c : cases) {
    Layer l({4});
    for (Key key : c.keys) l.key(key, true);
    if (c.north) l.pad(4, GamepadButton::kNorth, true);
    l.layer.update(l.now);
    // Contributions are added without a limit: Space gives 1 and the North button another 1, so
    // the jump axis reads 2.
    EXPECT_EQ(l.state(c.action).value, c.value) << c.name;
    for (Key key : c.keys) l.key(key, false);
    // Sent in every row, also where North was never pressed; a release then just writes 0 over 0.
    l.pad(4, GamepadButton::kNorth, false);
    l.layer.update(l.now);
    EXPECT_EQ(l.state(c.action).value, 0.0f) << c.name << ": released";
  }
}

TEST(ActionLayer, AButtonFollowsTheLatestPressOrReleaseOfAnyBoundInput) {
  Layer l({4});
  l.key(Key::kKeyT, true);
  l.pad(4, GamepadButton::kSouth, true);
  l.layer.update(l.now);
  EXPECT_TRUE(l.state(kLockPointer).fresh_press());
  EXPECT_TRUE(l.state(kSwapItem).fresh_press());  // South is bound to three actions
  // Both T and South drive this action, and the later event wins: South's release sets it to up
  // although T never moved.
  l.pad(4, GamepadButton::kSouth, false);
  l.layer.update(l.now);
  EXPECT_FALSE(l.state(kLockPointer).pressed);  // released although T is still held
  EXPECT_TRUE(l.state(kLockPointer).changed);
}

TEST(ActionLayer, ChangedIsTrueInOneUpdatePerPressOrRelease) {
  Layer l;
  std::vector<std::pair<bool, bool>> seen;
  l.key(Key::kKeyG, true);
  for (int frame = 0; frame < 3; ++frame) {
    l.layer.update(l.now);
    seen.emplace_back(l.state(kSwapItem).pressed, l.state(kSwapItem).changed);
  }
  l.key(Key::kKeyG, false);
  l.layer.update(l.now);
  seen.emplace_back(l.state(kSwapItem).pressed, l.state(kSwapItem).changed);
  l.layer.update(l.now);
  seen.emplace_back(l.state(kSwapItem).pressed, l.state(kSwapItem).changed);
  // A press and release between two updates is one press: pressed in the first update, released in the next.
  l.key(Key::kKeyG, true);
  l.key(Key::kKeyG, false);
  for (int frame = 0; frame < 2; ++frame) {
    l.layer.update(l.now);
    seen.emplace_back(l.state(kSwapItem).pressed, l.state(kSwapItem).changed);
  }
  // Read as three parts: three updates of a hold, two after its release, and two after a tap that
  // fell between updates. The tap gives the same pair of edges as a hold, one update apart.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}, {true, false}, {false, true},
                                                      {false, false}, {true, true}, {false, true}}));
}

// Each row: what G did between updates (d = down, u = up), and whether each update then saw a fresh press.
TEST(ActionLayer, EveryPressThatBeganBetweenUpdatesIsFreshOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> between;  // events before each update
    std::vector<bool> fresh;
  } cases[] = {
      {"held over frames", {"d", "", ""}, {true, false, false}},
      {"released and pressed again within a frame", {"d", "ud", ""}, {true, true, false}},
      {"a tap after a hold", {"d", "u", "du", ""}, {true, false, true, false}},
      {"a second tap right after a tap", {"du", "du", ""}, {true, true, false}},
      {"two taps within one frame act once", {"dudu", ""}, {true, false}},
  };
  for (const Case& c : cases) {
    Layer l;
    std::vector<bool> fresh;
    for (const std::string& events : c.between) {
      // Within one string the events all land before a single update. For "ud" after a hold the
      // button ends down as it began, and only the recorded tap makes it fresh; for "dudu" both
      // taps set the same flag, so there is one press.
      for (char event : events) l.key(Key::kKeyG, event == 'd');
      l.layer.update(l.now);
      fresh.push_back(l.state(kSwapItem).fresh_press());
    }
    EXPECT_EQ(fresh, c.fresh) << c.name;
  }
}

TEST(ActionLayer, OnlyBoundActionsHaveStates) {
  Layer l;
  EXPECT_EQ(l.layer.state(kLocalUser, kMoveCrouch), nullptr);
  EXPECT_EQ(l.layer.state(kLocalUser, "NOT_DECLARED"), nullptr);
  // Only user 0 was added, so index 1 is out of range and gives null rather than failing.
  EXPECT_EQ(l.layer.state(1, kMoveJump), nullptr);
  for (auto action : {kLockPointer, kRegionLock, kSwapItem, kMoveJump, kMoveParallel, kMovePerpendicular, kPlaceItem,
                      kBreakItem})
    EXPECT_NE(l.layer.state(kLocalUser, action), nullptr) << action;
}

TEST(ActionLayer, DevicesAreAssignedToTheFirstFreeUserWithOneLogLineEach) {
  // The capture must exist before the harness, whose constructor already assigns the devices and
  // writes these lines.
  logging::Capture capture;
  Layer l({4, 9});
  EXPECT_TRUE(capture.contains("assigning Mouse to user 0"));
  EXPECT_TRUE(capture.contains("assigning Keyboard to user 0"));
  EXPECT_TRUE(capture.contains("assigning Gamepad(4) to user 0"));
  EXPECT_FALSE(capture.contains("Gamepad(9)"));
  EXPECT_EQ(l.layer.user_gamepad(kLocalUser), 4u);

  // Only the assigned gamepad drives the user.
  l.stick(9, GamepadAxis::kLeftStickY, 1.0f);
  l.layer.update(l.now);
  EXPECT_EQ(l.state(kMoveParallel).value, 0.0f);
  l.stick(4, GamepadAxis::kLeftStickY, 0.5f);
  l.layer.update(l.now);
  EXPECT_EQ(l.state(kMoveParallel).value, 0.5f);

  // When it leaves, its stick stops acting and the waiting one takes its place.
  l.gamepads->pending.push_back({GamepadChange::Kind::kDisconnected, 4, {}, {}});
  l.stick(9, GamepadAxis::kLeftStickY, -1.0f);
  l.layer.update(l.now);
  EXPECT_TRUE(capture.contains("assigning Gamepad(9) to user 0"));
  EXPECT_EQ(l.state(kMoveParallel).value, -1.0f);
}

TEST(ActionLayer, AGamepadConnectedWhilePlayingIsAssignedAtTheNextUpdate) {
  Layer l;
  EXPECT_EQ(l.layer.user_gamepad(kLocalUser), std::nullopt);
  l.gamepads->pending.push_back({GamepadChange::Kind::kConnected, 2, {}, {}});
  // Queued behind the connection, so the same update both assigns the gamepad and applies its
  // stick.
  l.stick(2, GamepadAxis::kLeftStickX, 1.0f);
  l.layer.update(l.now);
  EXPECT_EQ(l.layer.user_gamepad(kLocalUser), 2u);
  EXPECT_EQ(l.state(kMovePerpendicular).value, 1.0f);
}

TEST(ActionLayer, InputsOfUnassignedDevicesAreIgnored) {
  ActionLayer layer(nullptr);
  declare_default_actions(layer);
  // The keyboard is still waiting, so the press is dropped before it is stored or stamped. Adding
  // the user afterwards assigns the keyboard but does not replay the press, hence the 0 and the
  // missing time.
  layer.send(Device::keyboard(), Input::key(Key::kKeyW), InputChange::pressed(), {});
  layer.add_user();
  layer.update({});
  EXPECT_EQ(layer.state(kLocalUser, kMoveParallel)->value, 0.0f);
  EXPECT_EQ(layer.last_input_at(kLocalUser), std::nullopt);
}

}  // namespace
}  // namespace client::game_input
