#pragma once
// The player's request to lock or unlock the visible regions, raised by the game's input (L). Nothing takes it yet:
// the lock has no effect on what is drawn or loaded.

namespace client::state {

struct ToggleRegionLock {};

}  // namespace client::state
