#pragma once
// The player's request to lock or unlock the visible regions, raised by the game's input. The renderer's scene takes
// it; it changes nothing yet.

namespace client::state {

struct ToggleRegionLock {};

}  // namespace client::state
