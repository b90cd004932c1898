#pragma once
// The client's input while a game is played. Built on entering a game and dropped on leaving it, so each game starts
// the gamepads afresh (SDL_GAMECONTROLLERCONFIG is read again), with every action released and the pointer locked.
//
// Input flows in three steps on the main thread: each platform event becomes an input of the action layer
// (pump_platform_event); on the redraw request the layer drains the gamepads and updates every action once; then
// FrameTick reaches frame_step, which turns the actions into requests about the local player: SetPlayerRotation and
// MovePlayer for the terrain system, PlayerDestroyVolume and PlayerPlaceVolume for the server link. While the
// pointer is free only LOCK_POINTER acts.

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include <glm/vec2.hpp>

#include "framework/context.h"
#include "game/client/game_input/action_layer.h"
#include "game/client/game_input/gamepads.h"
#include "game/client/state/game_context.h"
#include "game/client/state/region_lock.h"
#include "game/client/state/selected_material.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/platform/platform_event.h"
#include "game/hal/settings/cursor_state.h"
#include "game/hal/windowing/window_backend.h"
#include "game/timing/clock.h"
#include "game/timing/frame_time.h"
#include "game/timing/frame_timer.h"
#include "game/world/components.h"
#include "game/world/entity_world.h"

namespace client::game_input {

// The nine actions, in declared order.
inline constexpr std::string_view kLockPointer = "LOCK_POINTER";
inline constexpr std::string_view kRegionLock = "REGION_LOCK";
inline constexpr std::string_view kSwapItem = "SWAP_ITEM";
inline constexpr std::string_view kMoveCrouch = "MOVE_CROUCH";
inline constexpr std::string_view kMoveJump = "MOVE_JUMP";
inline constexpr std::string_view kMoveParallel = "MOVE_PARALLEL";
inline constexpr std::string_view kMovePerpendicular = "MOVE_PERPENDICULAR";
inline constexpr std::string_view kPlaceItem = "PLACE_ITEM";
inline constexpr std::string_view kBreakItem = "BREAK_ITEM";

// The local player's index in the action layer.
inline constexpr std::uint32_t kLocalUser = 0;

inline constexpr const char* kPlayerNotFound = "Could not find player.";
inline constexpr const char* kPlayerWithoutTransform = "Player did not have transform.";
inline constexpr const char* kActionMissing = "Action did not exist.";

// A click edits once and blocks edits for the first wait; a held button then edits after every repeat wait.
inline constexpr timing::Duration kFirstEditWait = timing::Duration::from_millis(250);
inline constexpr timing::Duration kRepeatEditWait = timing::Duration::from_nanos(50'000'001);

// Declares the nine actions with their kinds and adds the default layout and the one action set with the default
// keyboard, mouse and gamepad bindings.
void declare_default_actions(ActionLayer& layer);

class GameInput {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<timing::FrameTimer>, framework::Shared<hal::windowing::WindowBackend>,
                              framework::Shared<game::world::EntityWorld>, framework::Mutable<state::SelectedMaterial>,
                              framework::Mutable<hal::CursorState>, framework::Shared<state::GameContext>,
                              framework::Shared<timing::ClockSource>, framework::Shared<hal::EventLoopTarget>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() {
    return framework::handlers(&GameInput::pump_platform_event, &GameInput::frame_step);
  }

  GameInput(framework::ContextHandle context, Dependencies deps);
  ~GameInput();
  GameInput(const GameInput&) = delete;
  GameInput& operator=(const GameInput&) = delete;

  void pump_platform_event(const hal::PlatformEvent& event);
  void frame_step(const timing::FrameTick&);
  // Locks (confines and hides) or frees the pointer; freeing puts the cursor back where it was when locked.
  void set_pointer_locked(bool locked);

  bool pointer_locked() const { return pointer_locked_; }
  glm::vec2 mouse_motion() const { return mouse_motion_; }
  glm::vec2 cursor_position() const { return cursor_position_; }
  glm::vec2 restore_cursor_position() const { return restore_cursor_position_; }
  timing::Instant next_edit_at() const { return next_edit_at_; }
  const ActionLayer& input() const { return input_; }
  // Tests set action states directly.
  ActionLayer& input_mut() { return input_; }
  // Whether SDL's gamepad part started (else the game runs on keyboard and mouse).
  bool gamepads_available() const { return gamepads_ != nullptr; }
  // What the window loop's gamepad sink feeds; tests without a loop feed it themselves.
  void queue_gamepad_event(const SDL_Event& event) { inbox_->push(event); }

 private:
  const ActionState& button(std::string_view action) const;
  float axis(std::string_view action) const;
  void edit(glm::ivec3 position, glm::vec3 direction);
  // Sets the window loop's gamepad sink when the loop is known (inside one of its batches).
  void connect_gamepad_sink();

  framework::ContextHandle context_;
  Dependencies deps_;
  SdlGamepads* gamepads_ = nullptr;  // owned by input_
  std::shared_ptr<GamepadInbox> inbox_ = std::make_shared<GamepadInbox>();
  ActionLayer input_;
  timing::Instant next_edit_at_;
  glm::vec2 restore_cursor_position_{0.0f};
  glm::vec2 cursor_position_{0.0f};
  glm::vec2 mouse_motion_{0.0f};
  bool pointer_locked_ = false;
  bool sink_connected_ = false;
};

}  // namespace client::game_input
