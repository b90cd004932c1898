#pragma once
// The in-game side panel: pinned to the window's right edge over its full height, 250 points wide (the whole
// width when the window is narrower), with the title, a notice and the "Settings" and "Main menu" buttons. The
// in-game windows (in_game_ui.h) act on its presses.

#include "game/world/release_version.h"

namespace client {

inline constexpr const char* kSidePanel = "Side panel";
inline constexpr float kSidePanelWidth = 250.0f;

struct SidePanelPresses {
  bool settings = false;
  bool main_menu = false;
};

// Draws the panel into the current GUI context, its title naming `version`; returns this frame's presses.
SidePanelPresses side_panel_contents(const game::SemanticVersion& version = game::release_version());

}  // namespace client
