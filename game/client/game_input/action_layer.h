#pragma once
// The action-binding layer: named actions (buttons and axes), action sets that bind inputs to them with factors
// per layout, users that own devices, and one state per bound action and user. Devices send inputs as they come;
// once per frame `update` drains the gamepads and then samples every button action and records whether it changed
// since the last update, so a fresh press is seen in exactly one frame. A press released again before the update
// that samples it still counts as one press: on a slow renderer a frame outlasts a tap of a key or a click, and the
// tap must act (once), as a hold does.
//
//   ActionLayer layer(std::move(gamepads));      // knows the mouse and the keyboard from the start
//   layer.declare_action("JUMP", ActionKind::kAxis);
//   const std::uint32_t layout = layer.add_layout();
//   ActionSet set;
//   set.bind(layout, "JUMP", {{1.0f, Input::key(Key::kSpace)}});
//   const std::uint32_t user = layer.add_user();  // takes the mouse, the keyboard and a waiting gamepad
//   layer.add_action_set(std::move(set));         // enabled for every user
//   layer.send(Device::keyboard(), Input::key(Key::kSpace), InputChange::pressed(), now);
//   layer.update(now);
//   layer.state(user, "JUMP")->value;             // 1

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "game/client/game_input/input_codes.h"
#include "game/timing/clock.h"

namespace client::game_input {

inline constexpr const char* kLogTarget = "game_input";

enum class ActionKind : std::uint8_t { kButton, kAxis };

struct ActionState {
  bool pressed = false;  // button, as the latest update sampled it: held then, or pressed since the update before
  bool changed = false;  // button: pressed differs from what the previous update sampled, or a press began since
  float value = 0.0f;    // axis: the sum of the bound inputs' contributions
  bool fresh_press() const { return pressed && changed; }
};

struct Binding {
  float factor = 1.0f;
  Input input;
};

// What happened to an input: a key or button went down or up, or a wheel or axis took values.
struct InputChange {
  enum class Kind : std::uint8_t { kPressed, kReleased, kValue };
  Kind kind = Kind::kPressed;
  float x = 0.0f;  // kValue: the axis value, or the wheel's horizontal lines
  float y = 0.0f;  // kValue of the wheel: vertical lines

  static constexpr InputChange pressed() { return {Kind::kPressed, 0.0f, 0.0f}; }
  static constexpr InputChange released() { return {Kind::kReleased, 0.0f, 0.0f}; }
  static constexpr InputChange value(float x, float y = 0.0f) { return {Kind::kValue, x, y}; }
};

// Action names to bindings, for each layout.
class ActionSet {
 public:
  void bind(std::uint32_t layout, std::string action, std::vector<Binding> bindings);

  struct Entry {
    std::uint32_t layout;
    std::string action;
    std::vector<Binding> bindings;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// What the gamepad layer reports when drained: connections and the inputs of connected gamepads.
struct GamepadChange {
  enum class Kind : std::uint8_t { kConnected, kDisconnected, kInput };
  Kind kind = Kind::kInput;
  std::uint32_t id = 0;
  Input input;
  InputChange change;
};

class GamepadSource {
 public:
  virtual ~GamepadSource() = default;
  // Appends every pending change, in order.
  virtual void drain(std::vector<GamepadChange>& changes) = 0;
};

class ActionLayer {
 public:
  // Null when there are no gamepads to drain.
  explicit ActionLayer(std::unique_ptr<GamepadSource> gamepads);

  // A gamepad is assigned to the first user without one, or waits.
  void add_device(const Device& device);
  // Unassigns the device (its held inputs are released) and gives a waiting gamepad to the user it leaves.
  void remove_device(const Device& device);
  // The new user's index. Waiting devices are assigned at once: the mouse and the keyboard to the first user, each
  // gamepad to the first user without one.
  std::uint32_t add_user();
  void declare_action(std::string name, ActionKind kind);
  std::uint32_t add_layout();
  // Enabled for every user: each gets one state per declared action that has bindings in its layout.
  void add_action_set(ActionSet set);

  // An input of a device; ignored unless the device belongs to a user.
  void send(const Device& device, const Input& input, const InputChange& change, timing::Instant at);
  // Drains the gamepads (their inputs stamped `now`), then samples every button action and recomputes its changed
  // flag. Presses since the previous update count as one, held or not.
  void update(timing::Instant now);

  // Null when the user has no state for the action (not declared, or no binding in the user's layout).
  const ActionState* state(std::uint32_t user, std::string_view action) const;
  ActionState* state_mut(std::uint32_t user, std::string_view action);
  std::size_t user_count() const { return users_.size(); }
  // The gamepad assigned to a user, if any.
  std::optional<std::uint32_t> user_gamepad(std::uint32_t user) const;
  // When the user's devices last sent an input.
  std::optional<timing::Instant> last_input_at(std::uint32_t user) const;
  GamepadSource* gamepads() const { return gamepads_.get(); }

 private:
  struct UserAction {
    std::string name;
    ActionKind kind;
    std::vector<Binding> bindings;
    ActionState state;
    bool held = false;      // button: the latest press or release of any bound input
    bool tapped = false;    // button: went from up to down at least once since the previous update
  };
  struct User {
    bool mouse = false;
    bool keyboard = false;
    std::optional<std::uint32_t> gamepad;
    std::uint32_t layout = 0;
    std::vector<UserAction> actions;
    absl::flat_hash_map<Input, float> values;  // keys and buttons 1 while held; axes their latest value
    std::optional<timing::Instant> last_input_at;
  };

  void assign_waiting();
  void assign(User& user, std::uint32_t index, const Device& device);
  void enable(User& user, const ActionSet& set);
  User* owner(const Device& device);
  static void apply(User& user, const Input& input, const InputChange& change);

  std::unique_ptr<GamepadSource> gamepads_;
  std::vector<Device> waiting_;
  std::vector<User> users_;
  std::vector<std::pair<std::string, ActionKind>> declared_;
  std::uint32_t layouts_ = 0;
  std::vector<ActionSet> sets_;
  std::vector<GamepadChange> drained_;
};

}  // namespace client::game_input
