#pragma once
// The main menu with the game joiner in its roles: the menu the client shows.

#include "game/client/client_network/game_joiner.h"
#include "game/client/graphics/main_menu/main_menu.h"

namespace main_menu {

struct JoinRoles {
  using GameJoiner = client_network::GameJoiner;
  using ServerConnected = client_network::ServerConnected;
};
using MainMenu = BasicMainMenu<JoinRoles>;

}  // namespace main_menu
