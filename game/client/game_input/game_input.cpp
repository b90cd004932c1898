/*
 * Runs the local player's input: platform events feed an action layer, and each frame the actions
 * become events about view, edits and movement. pump_platform_event gathers key states, mouse
 * motion and the cursor position; the redraw request updates the actions, and frame_step then
 * reads them and clears the motion. The pointer lock is the shared switch: it decides whether a
 * frame may look, swap or edit, and set_pointer_locked is where it changes. Gamepad events take
 * their own path, from the window loop through a shared inbox.
 */
#include "game/client/game_input/game_input.h"

#include "base/fatal.h"
#include "base/log.h"
#include "game/client/game_input/frame_math.h"
#include "game/client/game_input/translate.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/network/codec/messages.h"
#include "game/hal/event_loop/event_loop.h"

namespace client::game_input {
namespace {

// Null means no gamepads; the constructor hands it on to the action layer and skips the gamepad
// set-up.
std::unique_ptr<SdlGamepads> start_gamepads() {
  auto started = SdlGamepads::start();
  if (!started) {
    // A machine without joystick support still plays with keyboard and mouse.
    logging::warn(kLogTarget, "Gamepads are unavailable ({}); playing with keyboard and mouse.",
                  display(started.error()));
    return nullptr;
  }
  return std::move(started).value();
}

}  // namespace

// Actions are declared before they are bound, and the layout's index is needed for each binding. A
// factor of -1 turns a key into the opposite end of an axis, so W and S drive MOVE_PARALLEL in
// opposite directions.
void declare_default_actions(ActionLayer& layer) {
  using K = Key;
  const auto key = [](Key k, float factor = 1.0f) { return Binding{factor, Input::key(k)}; };
  const auto pad = [](auto control, float factor = 1.0f) { return Binding{factor, Input::gamepad(control)}; };
  const auto mouse = [](MouseButton button) { return Binding{1.0f, Input::mouse(button)}; };

  layer.declare_action(std::string(kLockPointer), ActionKind::kButton);
  layer.declare_action(std::string(kRegionLock), ActionKind::kButton);
  layer.declare_action(std::string(kSwapItem), ActionKind::kButton);
  layer.declare_action(std::string(kMoveCrouch), ActionKind::kAxis);
  layer.declare_action(std::string(kMoveJump), ActionKind::kAxis);
  layer.declare_action(std::string(kMoveParallel), ActionKind::kAxis);
  layer.declare_action(std::string(kMovePerpendicular), ActionKind::kAxis);
  layer.declare_action(std::string(kPlaceItem), ActionKind::kButton);
  layer.declare_action(std::string(kBreakItem), ActionKind::kButton);

  const std::uint32_t layout = layer.add_layout();
  ActionSet set;
  set.bind(layout, std::string(kLockPointer), {key(K::kKeyT), pad(GamepadButton::kSouth)});
  set.bind(layout, std::string(kRegionLock), {key(K::kKeyL), pad(GamepadButton::kSouth)});
  set.bind(layout, std::string(kSwapItem), {key(K::kKeyG), pad(GamepadButton::kSouth)});
  set.bind(layout, std::string(kPlaceItem), {mouse(MouseButton::kRight), pad(GamepadButton::kEast)});
  set.bind(layout, std::string(kBreakItem), {mouse(MouseButton::kLeft), pad(GamepadButton::kNorth)});
  set.bind(layout, std::string(kMoveJump), {key(K::kSpace), key(K::kShiftLeft, -1.0f), pad(GamepadButton::kNorth)});
  set.bind(layout, std::string(kMoveParallel), {key(K::kKeyW), key(K::kKeyS, -1.0f), pad(GamepadAxis::kLeftStickY)});
  set.bind(layout, std::string(kMovePerpendicular),
           {key(K::kKeyD), key(K::kKeyA, -1.0f), pad(GamepadAxis::kLeftStickX)});
  layer.add_action_set(std::move(set));
}

// The lambda keeps a plain pointer to the gamepads before ownership moves into input_. This works
// because gamepads_ and inbox_ are declared before input_: were gamepads_ declared after it, its
// null initialiser would run later and wipe the pointer.
GameInput::GameInput(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps), input_([this] {
        std::unique_ptr<SdlGamepads> gamepads = start_gamepads();
        gamepads_ = gamepads.get();
        return gamepads;
      }()) {
  if (gamepads_ != nullptr) {
    for (std::uint32_t id : gamepads_->open_connected()) input_.add_device(Device::gamepad(id));
    // The inbox gets its target before the sink is connected, so the first event has somewhere to
    // go.
    inbox_->set(gamepads_);
    connect_gamepad_sink();
  }
  // The first user added, which kLocalUser addresses as index 0.
  input_.add_user();
  declare_default_actions(input_);
  // The current time, so the first click of a game is not held back by a wait.
  next_edit_at_ = deps_.get<timing::ClockSource>()->now();
  // pointer_locked_ starts as false, so this call takes effect and turns the grab on.
  set_pointer_locked(true);
}

GameInput::~GameInput() {
  // Gives the cursor back to the desktop; without it the grab would outlast the game.
  set_pointer_locked(false);
  // The loop may keep the sink until the next game replaces it; it then drops what it gets.
  inbox_->set(nullptr);
  auto target = deps_.get<hal::EventLoopTarget>();
  if (target->target != nullptr && target->target->loop != nullptr) target->target->loop->set_gamepad_sink(nullptr);
}

// Can be called again at no cost. It returns without effect while the loop is unknown, so the
// constructor tries once and each redraw request tries again until it succeeds.
void GameInput::connect_gamepad_sink() {
  if (sink_connected_ || gamepads_ == nullptr) return;
  auto target = deps_.get<hal::EventLoopTarget>();
  if (target->target == nullptr || target->target->loop == nullptr) return;
  // Controller events wait in the inbox until the next redraw request drains them.
  target->target->loop->set_gamepad_sink([inbox = inbox_](const SDL_Event& event) { inbox->push(event); });
  sink_connected_ = true;
}

void GameInput::set_pointer_locked(bool locked) {
  // Repeated calls must do nothing: locking twice would replace the saved position with one from
  // during the lock, and freeing twice would move the cursor again.
  if (locked == pointer_locked_) return;
  if (locked) {
    deps_.get_mut<hal::CursorState>()->get_mut().grab = true;
    restore_cursor_position_ = cursor_position_;
    pointer_locked_ = true;
    return;
  }
  // Window coordinates may be negative, but the event takes unsigned values; -3 becomes 0 instead
  // of a huge number.
  const std::uint32_t x = saturate_u32(restore_cursor_position_.x);
  const std::uint32_t y = saturate_u32(restore_cursor_position_.y);
  deps_.get_mut<hal::CursorState>()->get_mut().grab = false;
  context_.raise(hal::windowing::SetCursorPosition{x, y});
  pointer_locked_ = false;
}

// An event can serve twice: once as an input of the action layer, stamped with the current time,
// and once in the switch for the state kept here.
void GameInput::pump_platform_event(const hal::PlatformEvent& event) {
  using P = hal::PlatformEvent;
  if (std::optional<TranslatedInput> translated = translate_input(event))
    input_.send(translated->device, translated->input, translated->change, deps_.get<timing::ClockSource>()->now());

  switch (event.tag) {
    case P::kDeviceEvent:
      // Relative motion is summed, since several events can arrive between two frames. The
      // absolute position under kCursorMoved simply replaces the last one.
      if (event.sdl.type == SDL_MOUSEMOTION)
        mouse_motion_ += glm::vec2(static_cast<float>(event.sdl.motion.xrel), static_cast<float>(event.sdl.motion.yrel));
      break;
    case P::kFocused:
      // Losing the focus frees the pointer, and it stays free until LOCK_POINTER is pressed again.
      if (event.sdl.type == SDL_WINDOWEVENT && event.sdl.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
        set_pointer_locked(false);
      break;
    case P::kCursorMoved:
      if (event.sdl.type == SDL_MOUSEMOTION)
        cursor_position_ = glm::vec2(static_cast<float>(event.sdl.motion.x), static_cast<float>(event.sdl.motion.y));
      break;
    case P::kRedrawRequested:
      // Built outside a batch of the loop, the game meets the loop here.
      connect_gamepad_sink();
      input_.update(deps_.get<timing::ClockSource>()->now());
      break;
    default:
      break;
  }
}

// An action that was never declared stops the program here, so callers need no null check. axis
// goes through this method too and shares that rule.
const ActionState& GameInput::button(std::string_view action) const {
  const ActionState* state = input_.state(kLocalUser, action);
  BR_ASSERT(state != nullptr, kActionMissing);
  return *state;
}

float GameInput::axis(std::string_view action) const { return button(action).value; }

// The order of the steps is part of the behaviour: the lock toggle, the look, the swap, the edit,
// the region lock and last the movement.
void GameInput::frame_step(const timing::FrameTick&) {
  const ecs::Entity player = deps_.get<state::GameContext>()->player();
  glm::quat rotation;
  glm::ivec3 position;
  {
    auto world = deps_.get<game::world::EntityWorld>();
    // Checked before the transform is fetched, so a missing player and a player without a
    // transform stop with different messages.
    BR_ASSERT(world->world().contains(player), kPlayerNotFound);
    const auto* transform = world->world().get<game::world::Transform>(player);
    BR_ASSERT(transform != nullptr, kPlayerWithoutTransform);
    rotation = transform->rotation;
    position = transform->position;
  }

  // Comes before the test of pointer_locked_, so a press takes effect within this frame: locking
  // enables the other actions at once and freeing disables them at once.
  if (button(kLockPointer).fresh_press()) set_pointer_locked(!pointer_locked_);

  glm::vec3 direction(0.0f);
  if (pointer_locked_) {
    // Edit and movement both use the view from before this frame's look.
    const glm::vec3 view = view_direction(rotation);
    context_.raise(chunk::notify::SetPlayerRotation{look(rotation, mouse_motion_), player});
    // Before the edit, so that a swap and a placement in one frame place the newly selected
    // material.
    if (button(kSwapItem).fresh_press()) deps_.get_mut<state::SelectedMaterial>()->select_next();
    edit(position, view);
    if (button(kRegionLock).fresh_press()) context_.raise(state::ToggleRegionLock{});
    direction = movement(view, axis(kMoveParallel), axis(kMovePerpendicular), axis(kMoveJump));
  }
  // Raised with a locked and a free pointer alike; when free, the direction is still zero.
  context_.raise(chunk::notify::MovePlayer{glm::vec4(direction, 0.0f), player});
  // Cleared even when the pointer is free, or the motion gathered meanwhile would turn the view in
  // one jump at the next lock.
  mouse_motion_ = glm::vec2(0.0f);
}

void GameInput::edit(glm::ivec3 position, glm::vec3 direction) {
  const glm::ivec3 corner = edit_corner(position, direction);
  const auto clock = deps_.get<timing::ClockSource>();
  // A click that starts and ends before this time is lost, as nothing remembers it. A button still
  // held when the time comes does edit.
  if (clock->now() < next_edit_at_) return;
  const ActionState& destroy = button(kBreakItem);
  const ActionState& place = button(kPlaceItem);
  // Breaking wins when both buttons are held, so a frame raises at most one edit.
  const ActionState* pressed = destroy.pressed ? &destroy : place.pressed ? &place : nullptr;
  if (pressed == nullptr) return;
  // A press that changed in this frame is a click and waits 250 ms; a held one waits just over 50
  // ms. With frames every 10 ms, a button held from 0 edits at 0, 250, 310 and 370, since 300 is 1
  // ns too early.
  next_edit_at_ = clock->now() + (pressed->changed ? kFirstEditWait : kRepeatEditWait);
  if (pressed == &destroy) {
    context_.raise(entity::player::notify::PlayerDestroyVolume{corner});
  } else {
    context_.raise(entity::player::notify::PlayerPlaceVolume{corner, deps_.get<state::SelectedMaterial>()->index()});
  }
}

}  // namespace client::game_input
