#pragma once
// The body of the main menu's "World Select" window: title, about text, links, the world choice with its import
// options, the hosting or joining fields, "Play" and the error line. It keeps no state: every frame it is drawn
// from the menu's choices and edits them in place (main_menu.h lends them through the panel hook).
//
//   menu->set_panel(main_menu::make_world_select_panel(gui_context, {spawn_on_executor}));
//
// Pressing "Choose file..." spawns the model file task (pick_model_file.h) with the menu's cancel flag; pressing
// "Play" only sets the menu's play_pressed flag. Links open in the desktop's web browser.

#include <functional>
#include <memory>
#include <string_view>

#include <imgui.h>

#include "framework/task_executor.h"
#include "game/client/graphics/main_menu/file_dialog.h"
#include "game/client/graphics/main_menu/main_menu.h"
#include "game/world/release_version.h"

namespace main_menu {

inline constexpr const char* kWorldSelectWindow = "World Select";
inline constexpr float kWorldSelectWidth = 600.0f;

// The addresses of the menu's links, set when the program is configured (empty: the link is left out).
std::string_view source_code_address();
std::string_view video_channel_address();
std::string_view builtin_model_address();

// What the panel reaches outside the menu.
struct PanelServices {
  // Spawns a task on the client's task executor with the given cancel flag.
  std::function<void(std::unique_ptr<framework::Task>, framework::CancelFlag)> spawn_task;
  // The dialog each "Choose file..." opens (default: the desktop's own, file_dialog.h).
  std::function<std::shared_ptr<FileDialog>()> file_dialog;
  // Opens a link (default: the desktop's web browser).
  std::function<void(std::string_view)> open_address;
  // The version the title names.
  std::function<const game::SemanticVersion&()> version = &game::release_version;
};

// Draws the panel's widgets into the current window of the current GUI context.
void main_menu_panel(MenuPanelAccess& access, const PanelServices& services);

// The menu hook: the "World Select" window (dark frame, 600 wide, height fitted) in `gui`, holding the panel.
MenuPanel make_world_select_panel(ImGuiContext* gui, PanelServices services);

}  // namespace main_menu
