#pragma once
// The client's screen requests and the per-frame session step. They live here, below every client system, so
// that the systems that raise them (the game joiner, the server link, the side panel) and the client manager that
// takes them need not know each other.

#include <cstdint>

namespace client::state {

// The screens: 0 the main menu, any other value the game (only 0 and 1 are ever raised).
using ClientStateValue = std::uint8_t;
inline constexpr ClientStateValue kMainMenuState = 0;
inline constexpr ClientStateValue kInGameState = 1;

// A request to show a screen; the client manager turns it into SetClientState with the same byte.
struct RequestClientState {
  ClientStateValue state = kMainMenuState;
};

// The order that switches the screen; handled by the client state system.
struct SetClientState {
  ClientStateValue state = kMainMenuState;
};

// Raised once per frame, after the frame's received messages were relayed; the server link applies them.
struct SessionStep {};

}  // namespace client::state
