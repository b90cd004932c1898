/*
 * SDL controller events become GamepadChange records in two steps: queue stores them raw and drain
 * translates them later, in arrival order. The map open_, keyed by SDL's instance id, decides what
 * gets through: input from an id not in it is dropped, and an added event for a pad already in it
 * yields nothing.
 */
#include "game/client/game_input/gamepads.h"

#include <SDL2/SDL.h>

#include <algorithm>

namespace client::game_input {

base::Result<std::unique_ptr<SdlGamepads>, GamepadsUnavailable> SdlGamepads::start() {
  // On failure no object is built, so the destructor's quit pairs with a successful init only. The
  // error text is copied at once because later SDL calls may overwrite it.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return base::Err(GamepadsUnavailable{SDL_GetError()});
  SDL_GameControllerEventState(SDL_ENABLE);
  return std::unique_ptr<SdlGamepads>(new SdlGamepads());
}

SdlGamepads::~SdlGamepads() {
  // Controllers are closed while the subsystem still runs; their handles don't outlive it.
  for (auto& [id, open] : open_) SDL_GameControllerClose(open.controller);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// A device index shifts as pads come and go, while the instance id stays with a pad as long as it
// is connected, hence its use as the key.
bool SdlGamepads::open(int device_index, std::uint32_t& id) {
  const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device_index);
  if (instance < 0 || !SDL_IsGameController(device_index)) return false;
  id = static_cast<std::uint32_t>(instance);
  // SDL counts opens, so a second one would need a second close.
  if (open_.contains(id)) return false;
  SDL_GameController* controller = SDL_GameControllerOpen(device_index);
  if (controller == nullptr) return false;
  open_[id].controller = controller;
  return true;
}

std::vector<std::uint32_t> SdlGamepads::open_connected() {
  std::vector<std::uint32_t> ids;
  const int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    std::uint32_t id = 0;
    // Pads already open are skipped, so a second call with the same pads returns an empty list.
    if (open(index, id)) ids.push_back(id);
  }
  return ids;
}

void SdlGamepads::queue(const SDL_Event& event) {
  if (event.type >= SDL_CONTROLLERAXISMOTION && event.type <= SDL_CONTROLLERSENSORUPDATE) pending_.push_back(event);
}

// The id must be in open_ already, or the trigger lookup below would insert an entry without a
// controller.
void SdlGamepads::axis(std::uint32_t id, std::uint8_t sdl_axis, std::int16_t raw,
                       std::vector<GamepadChange>& changes) {
  if (sdl_axis >= SDL_CONTROLLER_AXIS_MAX) return;
  // The raw minimum, -32768, divides to just under -1, hence the clamp.
  float value = std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f);
  // SDL's stick y grows downwards; pushed forward reads positive here.
  if (sdl_axis == SDL_CONTROLLER_AXIS_LEFTY || sdl_axis == SDL_CONTROLLER_AXIS_RIGHTY) value = -value;
  changes.push_back({GamepadChange::Kind::kInput, id, Input::gamepad(static_cast<GamepadAxis>(sdl_axis)),
                     InputChange::value(value)});
  if (sdl_axis != SDL_CONTROLLER_AXIS_TRIGGERLEFT && sdl_axis != SDL_CONTROLLER_AXIS_TRIGGERRIGHT) return;
  const bool right = sdl_axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
  bool& pressed = open_[id].trigger_pressed[right ? 1 : 0];
  // Two thresholds stop a trigger resting near one from flickering: 24600 (0.751) presses, 22000
  // (0.671) still holds, 21200 (0.647) releases.
  const bool now = pressed ? value > kTriggerReleaseAt : value >= kTriggerPressAt;
  if (now == pressed) return;
  pressed = now;
  changes.push_back({GamepadChange::Kind::kInput, id,
                     Input::gamepad(right ? GamepadButton::kRightTrigger : GamepadButton::kLeftTrigger),
                     now ? InputChange::pressed() : InputChange::released()});
}

void SdlGamepads::drain(std::vector<GamepadChange>& changes) {
  std::vector<SDL_Event> events;
  events.swap(pending_);
  for (const SDL_Event& event : events) {
    switch (event.type) {
      case SDL_CONTROLLERDEVICEADDED: {
        // Gamepads present at the start are announced too; they are open already.
        std::uint32_t id = 0;
        // In an added event this field is a device index; in the other events here it is an
        // instance id.
        if (open(event.cdevice.which, id)) changes.push_back({GamepadChange::Kind::kConnected, id, {}, {}});
        break;
      }
      case SDL_CONTROLLERDEVICEREMOVED: {
        const auto id = static_cast<std::uint32_t>(event.cdevice.which);
        auto found = open_.find(id);
        if (found == open_.end()) break;
        SDL_GameControllerClose(found->second.controller);
        // Erasing also forgets the trigger state. No releases are sent for held buttons, so the
        // receiver has only kDisconnected to go by.
        open_.erase(found);
        changes.push_back({GamepadChange::Kind::kDisconnected, id, {}, {}});
        break;
      }
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP: {
        const auto id = static_cast<std::uint32_t>(event.cbutton.which);
        // GamepadButton continues past SDL's buttons with the triggers, so an unchecked 21 would
        // read as kLeftTrigger.
        if (!open_.contains(id) || event.cbutton.button >= SDL_CONTROLLER_BUTTON_MAX) break;
        changes.push_back({GamepadChange::Kind::kInput, id,
                           Input::gamepad(static_cast<GamepadButton>(event.cbutton.button)),
                           event.type == SDL_CONTROLLERBUTTONDOWN ? InputChange::pressed() : InputChange::released()});
        break;
      }
      case SDL_CONTROLLERAXISMOTION: {
        const auto id = static_cast<std::uint32_t>(event.caxis.which);
        if (open_.contains(id)) axis(id, event.caxis.axis, event.caxis.value, changes);
        break;
      }
      default:
        break;  // remapping, touchpad and sensor events drive no action
    }
  }
}

}  // namespace client::game_input
