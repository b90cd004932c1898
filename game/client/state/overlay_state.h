#pragma once
// Whether the in-game Settings window is open. The side panel's "Settings" button is its only writer and the
// settings window reads it every frame. It lives as long as the in-game windows that depend on it, so every game
// starts with the window closed.
//
//   overlay->get_mut().settings_open = !overlay->get().settings_open;  // raises OverlayStateChanged once
//
// Handling OverlayStateChanged only re-arms the change flag: it never closes the window.

#include "framework/resource.h"

namespace client::state {

struct OverlayStateChanged {};

struct OverlayStateFields {
  bool settings_open = false;
};

class OverlayState : public framework::Resource<OverlayStateFields, OverlayStateChanged> {
 public:
  using Resource::Resource;
};

}  // namespace client::state
