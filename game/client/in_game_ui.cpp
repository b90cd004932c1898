#include "game/client/in_game_ui.h"

// The program's in-game windows are compiled here, so the window and GPU systems' side of the interface is
// checked with the library.
template class client::BasicInGameUi<client::WindowParts>;
