#pragma once
// Gamepads through SDL's game-controller part. Starting it reads SDL's built-in mapping database and then the
// mappings in SDL_GAMECONTROLLERCONFIG; stopping it forgets them, so each start reads the variable again. SDL's
// controller events reach `queue` (the window loop's gamepad sink) and wait there until `drain` turns them into
// connections and inputs: buttons, sticks (y positive up) and triggers, which also press at 0.75 and release at 0.65.
// Main thread only.

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_gamecontroller.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/result.h"
#include "game/client/game_input/action_layer.h"

namespace client::game_input {

inline constexpr float kTriggerPressAt = 0.75f;
inline constexpr float kTriggerReleaseAt = 0.65f;

struct GamepadsUnavailable {
  std::string reason;  // SDL's error text
};
inline std::string display(const GamepadsUnavailable& error) { return error.reason; }

class SdlGamepads final : public GamepadSource {
 public:
  static base::Result<std::unique_ptr<SdlGamepads>, GamepadsUnavailable> start();
  ~SdlGamepads() override;
  SdlGamepads(const SdlGamepads&) = delete;
  SdlGamepads& operator=(const SdlGamepads&) = delete;

  // Opens every gamepad connected now and returns their ids, in SDL's order.
  std::vector<std::uint32_t> open_connected();
  // Keeps a controller event for the next drain; other events are ignored.
  void queue(const SDL_Event& event);
  void drain(std::vector<GamepadChange>& changes) override;
  std::size_t open_count() const { return open_.size(); }

 private:
  SdlGamepads() = default;
  bool open(int device_index, std::uint32_t& id);
  void axis(std::uint32_t id, std::uint8_t sdl_axis, std::int16_t raw, std::vector<GamepadChange>& changes);

  struct Open {
    SDL_GameController* controller = nullptr;
    bool trigger_pressed[2] = {false, false};
  };
  absl::flat_hash_map<std::uint32_t, Open> open_;
  std::vector<SDL_Event> pending_;
};

// The window loop's events as gamepad events: the sink hands them over while the gamepads live, and drops them after.
class GamepadInbox {
 public:
  void set(SdlGamepads* gamepads) { gamepads_ = gamepads; }
  void push(const SDL_Event& event) {
    if (gamepads_ != nullptr) gamepads_->queue(event);
  }

 private:
  SdlGamepads* gamepads_ = nullptr;
};

}  // namespace client::game_input
