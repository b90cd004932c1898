#pragma once
// The main menu with the game joiner in its roles and the "World Select" panel: the menu the client shows, drawn
// into the overlay's GUI. Tests of the whole client without a window put a headless GUI in the overlay's place.

#include <utility>

#include "game/client/client_network/game_joiner.h"
#include "game/client/graphics/main_menu/main_menu.h"
#include "game/client/graphics/main_menu/main_menu_panel.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"

namespace main_menu {

template <class Overlay>
struct JoinRolesOn {
  using GameJoiner = client_network::GameJoiner;
  using ServerConnected = client_network::ServerConnected;
  using Gui = Overlay;
  // The desktop's own file dialog (the panel's default); links open in the desktop's web browser.
  static MenuPanel make_panel(ImGuiContext* gui, MenuTaskSpawner spawn) {
    return make_world_select_panel(gui, {std::move(spawn), {}, &graphics::ui_overlay::open_in_browser});
  }
};
using JoinRoles = JoinRolesOn<graphics::ui_overlay::UiOverlay>;
using MainMenu = BasicMainMenu<JoinRoles>;

}  // namespace main_menu
