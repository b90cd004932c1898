/*
 * Turns raw device inputs into action states for each user. An input arrives through `send`,
 * called directly or from `update` for drained gamepads, and `apply` writes it to the user that
 * owns the device. Axis values are recomputed at once, while buttons only note `held` and `tapped`
 * until `update` samples them. Devices sit in `waiting_` until `assign_waiting` finds them a free
 * slot, which is tried when a device arrives or leaves and when a user is added. An action must be
 * declared before its set is enabled, because `enable` skips unknown names.
 */
#include "game/client/game_input/action_layer.h"

#include <algorithm>

#include "base/log.h"

namespace client::game_input {

std::string device_name(const Device& device) {
  switch (device.kind) {
    case DeviceKind::kMouse:
      return "Mouse";
    case DeviceKind::kKeyboard:
      return "Keyboard";
    case DeviceKind::kGamepad:
      return "Gamepad(" + std::to_string(device.gamepad_id) + ")";
  }
  return "";
}

// Entries for the same action are kept apart here; `enable` joins their bindings.
void ActionSet::bind(std::uint32_t layout, std::string action, std::vector<Binding> bindings) {
  entries_.push_back({layout, std::move(action), std::move(bindings)});
}

ActionLayer::ActionLayer(std::unique_ptr<GamepadSource> gamepads) : gamepads_(std::move(gamepads)) {
  waiting_ = {Device::mouse(), Device::keyboard()};
}

void ActionLayer::add_device(const Device& device) {
  // A device that is already waiting or owned is ignored, so a repeated connection cannot take a
  // second slot.
  if (std::find(waiting_.begin(), waiting_.end(), device) != waiting_.end() || owner(device) != nullptr) return;
  waiting_.push_back(device);
  assign_waiting();
}

void ActionLayer::remove_device(const Device& device) {
  std::erase(waiting_, device);
  User* user = owner(device);
  if (user == nullptr) return;
  // Whatever the device held is let go, so a stick or button does not stay applied.
  std::vector<Input> held;
  // A user owns at most one device of a kind, so the kind is enough to tell which values came from
  // this one. They are copied out first because `apply` accesses the same map and should not run
  // while it is being walked.
  for (const auto& [input, value] : user->values)
    if (value != 0.0f && input.device_kind() == device.kind) held.push_back(input);
  for (const Input& input : held)
    apply(*user, input, input.is_button() ? InputChange::released() : InputChange::value(0.0f));
  switch (device.kind) {
    case DeviceKind::kMouse:
      user->mouse = false;
      break;
    case DeviceKind::kKeyboard:
      user->keyboard = false;
      break;
    case DeviceKind::kGamepad:
      user->gamepad.reset();
      break;
  }
  // Runs last, once the old values are zeroed and the slot is free, so a waiting gamepad starts
  // from a clean state.
  assign_waiting();
}

std::uint32_t ActionLayer::add_user() {
  users_.emplace_back();
  for (const ActionSet& set : sets_) enable(users_.back(), set);
  assign_waiting();
  return static_cast<std::uint32_t>(users_.size() - 1);
}

// Declaring a name again changes its kind only for states created later; a user's existing action
// keeps the kind it was created with.
void ActionLayer::declare_action(std::string name, ActionKind kind) {
  for (auto& [declared, declared_kind] : declared_)
    if (declared == name) {
      declared_kind = kind;
      return;
    }
  declared_.emplace_back(std::move(name), kind);
}

// Ids count up from 0 and a new user is on layout 0, so the first layout added is the one in
// effect.
std::uint32_t ActionLayer::add_layout() { return layouts_++; }

void ActionLayer::add_action_set(ActionSet set) {
  // Existing users are served before the set is moved away; the stored copy serves users added
  // later.
  for (User& user : users_) enable(user, set);
  sets_.push_back(std::move(set));
}

void ActionLayer::enable(User& user, const ActionSet& set) {
  for (const ActionSet::Entry& entry : set.entries()) {
    if (entry.layout != user.layout || entry.bindings.empty()) continue;
    auto declared = std::find_if(declared_.begin(), declared_.end(),
                                 [&](const auto& action) { return action.first == entry.action; });
    if (declared == declared_.end()) continue;
    auto existing = std::find_if(user.actions.begin(), user.actions.end(),
                                 [&](const UserAction& action) { return action.name == entry.action; });
    if (existing == user.actions.end()) {
      user.actions.push_back({entry.action, declared->second, {}, {}, false, false});
      // `push_back` may reallocate, so the iterator is taken again. Pointers obtained earlier from
      // `state` can become invalid for the same reason.
      existing = user.actions.end() - 1;
    }
    // Bindings from several entries or sets add up without removing duplicates: an axis bound
    // twice to one key with factor 1 reads 2 while the key is down.
    existing->bindings.insert(existing->bindings.end(), entry.bindings.begin(), entry.bindings.end());
  }
}

void ActionLayer::assign_waiting() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    bool assigned = false;
    for (std::uint32_t index = 0; index < users_.size() && !assigned; ++index) {
      User& user = users_[index];
      const bool free = it->kind == DeviceKind::kGamepad ? !user.gamepad.has_value()
                        : it->kind == DeviceKind::kMouse ? !user.mouse
                                                         : !user.keyboard;
      // The mouse and the keyboard belong to the first user; a gamepad to the first user without one.
      if (free && (it->kind == DeviceKind::kGamepad || index == 0)) {
        assign(user, index, *it);
        assigned = true;
      }
    }
    // `erase` returns the next element, so nothing is skipped. With one user and gamepads 4 and 9
    // waiting, 4 is assigned and 9 stays in the list.
    it = assigned ? waiting_.erase(it) : it + 1;
  }
}

void ActionLayer::assign(User& user, std::uint32_t index, const Device& device) {
  switch (device.kind) {
    case DeviceKind::kMouse:
      user.mouse = true;
      break;
    case DeviceKind::kKeyboard:
      user.keyboard = true;
      break;
    case DeviceKind::kGamepad:
      user.gamepad = device.gamepad_id;
      break;
  }
  logging::info(kLogTarget, "assigning {} to user {}", device_name(device), index);
}

ActionLayer::User* ActionLayer::owner(const Device& device) {
  for (User& user : users_) {
    // An empty optional never equals an id, so a user without a gamepad owns none.
    const bool owns = device.kind == DeviceKind::kMouse      ? user.mouse
                      : device.kind == DeviceKind::kKeyboard ? user.keyboard
                                                             : user.gamepad == device.gamepad_id;
    if (owns) return &user;
  }
  return nullptr;
}

void ActionLayer::send(const Device& device, const Input& input, const InputChange& change, timing::Instant at) {
  User* user = owner(device);
  if (user == nullptr) return;
  user->last_input_at = at;
  apply(*user, input, change);
}

void ActionLayer::apply(User& user, const Input& input, const InputChange& change) {
  // The value is stored even when no action is bound to the input, so an axis bound to it later
  // can include it when next recomputed.
  float& value = user.values[input];
  switch (change.kind) {
    case InputChange::Kind::kPressed:
      value = 1.0f;
      break;
    case InputChange::Kind::kReleased:
      value = 0.0f;
      break;
    case InputChange::Kind::kValue:
      // The wheel contributes its vertical lines, an axis its value.
      value = input.kind == InputKind::kMouseWheel ? change.y : change.x;
      break;
  }
  for (UserAction& action : user.actions) {
    const bool bound = std::any_of(action.bindings.begin(), action.bindings.end(),
                                   [&](const Binding& binding) { return binding.input == input; });
    if (!bound) continue;
    if (action.kind == ActionKind::kButton) {
      // Wheel and axis values do not press or release a button action, even when bound to one.
      if (change.kind == InputChange::Kind::kValue) continue;
      const bool was_held = action.held;
      action.held = change.kind == InputChange::Kind::kPressed;
      // Only a change from up to down counts, so a repeated press, or a second bound key pressed
      // during a hold, starts no new tap.
      action.tapped |= action.held && !was_held;
      continue;
    }
    // The sum is rebuilt from all bindings rather than adjusted, so no error builds up. With
    // factors 1 and -1, holding both keys gives 0, and releasing the second gives 1.
    float sum = 0.0f;
    for (const Binding& binding : action.bindings) {
      auto found = user.values.find(binding.input);
      if (found != user.values.end()) sum += binding.factor * found->second;
    }
    action.state.value = sum;
  }
}

void ActionLayer::update(timing::Instant now) {
  if (gamepads_ != nullptr) {
    drained_.clear();
    gamepads_->drain(drained_);
    // Changes are handled in order, so a gamepad that connects and moves its stick within one
    // batch is assigned before its input arrives.
    for (const GamepadChange& change : drained_) {
      const Device device = Device::gamepad(change.id);
      switch (change.kind) {
        case GamepadChange::Kind::kConnected:
          add_device(device);
          break;
        case GamepadChange::Kind::kDisconnected:
          remove_device(device);
          break;
        case GamepadChange::Kind::kInput:
          send(device, change.input, change.change, now);
          break;
      }
    }
  }
  for (User& user : users_)
    for (UserAction& action : user.actions) {
      if (action.kind != ActionKind::kButton) continue;
      // A press already released counts for this frame; the next update then sees the release. A press that
      // began after the previous update saw the button down (released and pressed again in between) is new too.
      const bool pressed = action.held || action.tapped;
      // Example: the button was down at the last update, then released and pressed again.
      // `pressed` is true both times, so only the second condition reports the new press.
      action.state.changed = pressed != action.state.pressed || (action.tapped && action.state.pressed);
      action.state.pressed = pressed;
      // After a quick tap `held` is already false, so clearing this makes the next update see the
      // release.
      action.tapped = false;
    }
}

const ActionState* ActionLayer::state(std::uint32_t user, std::string_view action) const {
  if (user >= users_.size()) return nullptr;
  for (const UserAction& candidate : users_[user].actions)
    if (candidate.name == action) return &candidate.state;
  return nullptr;
}

ActionState* ActionLayer::state_mut(std::uint32_t user, std::string_view action) {
  return const_cast<ActionState*>(std::as_const(*this).state(user, action));
}

std::optional<std::uint32_t> ActionLayer::user_gamepad(std::uint32_t user) const {
  return user < users_.size() ? users_[user].gamepad : std::nullopt;
}

std::optional<timing::Instant> ActionLayer::last_input_at(std::uint32_t user) const {
  return user < users_.size() ? users_[user].last_input_at : std::nullopt;
}

}  // namespace client::game_input
