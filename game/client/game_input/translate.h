#pragma once
// Window events as inputs of the action layer: keys by physical position, the left, middle and right mouse buttons,
// and the wheel in lines. Other mouse buttons give no input but a line on standard output.

#include <SDL2/SDL_events.h>

#include <optional>
#include <string>

#include "game/client/game_input/action_layer.h"
#include "game/hal/platform/platform_event.h"

namespace client::game_input {

// The key at an SDL scancode's position; none for keys the game does not know (Semicolon, NumpadDecimal, the Intl
// keys, F25 and up, media keys...).
std::optional<Key> key_of(SDL_Scancode scancode);

// "Back", "Forward" or "Other(n)" for SDL mouse buttons other than left, middle and right; none for those three.
std::optional<std::string> unparsed_button_name(std::uint8_t sdl_button);

struct TranslatedInput {
  Device device;
  Input input;
  InputChange change;
};

// The action layer's input for a key, mouse-button or wheel event. An unknown mouse button writes
// "ERROR failed to parse button id <name>" to standard output, on press and on release.
std::optional<TranslatedInput> translate_input(const hal::PlatformEvent& event);

}  // namespace client::game_input
