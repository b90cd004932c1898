#include "game/client/graphics/main_menu/main_menu_panel.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "game/client/graphics/main_menu/pick_model_file.h"
#include "game/client/graphics/ui_overlay/gui_widgets.h"
#include "game/lab/builtin_model.h"
#include "game/world/release_version.h"

namespace main_menu {
namespace {

namespace ui = graphics::ui_overlay;
using ui::GuiFont;
using ui::kLargeFontSize;

constexpr std::string_view kAboutText =
    "This page is a demo of the Brickray voxel game engine. The engine is written in C++ and this build runs "
    "natively on the desktop.\n";

constexpr std::string_view kControlsText =
    "Controls: \n"
    "\n"
    "\u2022 Mouse: look around\n"
    "\u2022 T: lock/unlock cursor\n"
    "\u2022 G: swap material\n"
    "\u2022 Left click: destroy\n"
    "\u2022 Right click: build\n"
    "\n"
    "The demo includes the following features: \n"
    "\n"
    "\u2022 Large-scale voxel rendering using ray marching and LODs\n"
    "\u2022 Realtime path-traced lighting (ambient occlusion, shadows, and emissive voxels)\n"
    "\u2022 Fully-editable voxel terrain\n"
    "\u2022 Importing voxel models at various scales\n"
    "\u2022 TCP networked multiplayer on desktop\n"
    "\u2022 Other features, like world generation, physics, and browser multiplayer will return to the engine "
    "soon.\n"
    "                        \n"
    "Further information:";

constexpr const char* kScaleLabels[] = {"x1", "x2", "x4", "x8", "x16", "x32"};

// The about region keeps at least this many rows of large text before the whole window has to scroll.
constexpr float kAboutMinimumRows = 4.0f;

bool same_source(const WorldSource& a, const WorldSource& b) {
  if (a.value.index() != b.value.index()) return false;
  const WorldSource::LoadFile* fa = a.file();
  if (fa == nullptr) return true;
  const WorldSource::LoadFile* fb = b.file();
  if (fa->format != fb->format) return false;
  const bool a_empty = fa->bytes == nullptr || fa->bytes->empty();
  const bool b_empty = fb->bytes == nullptr || fb->bytes->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *fa->bytes == *fb->bytes;
}

void link(const char* text, std::string_view address, const PanelServices& services) {
  if (ui::hyperlink(text, address) && services.open_address) services.open_address(address);
}

void world_combo(WorldSource& source) {
  if (!ui::begin_combo("World", std::string(world_source_label(source)))) return;
  const WorldSource entries[] = {{WorldSource::BuiltIn{}}, {WorldSource::LoadFile{}}, {WorldSource::TcpMultiplayer{}}};
  for (const WorldSource& entry : entries) {
    const bool selected = same_source(source, entry);
    const std::string text(world_source_label(entry));
    if (ui::selectable_entry(text.c_str(), selected) && !selected) source = entry;
  }
  ui::end_combo();
}

void file_options(MenuPanelAccess& access, const PanelServices& services) {
  MenuChoices& choices = access.choices;
  const WorldSource::LoadFile& file = *choices.world_source.file();
  const std::string text = file.format.empty() ? std::string("Choose file...") : fmt::format("{} file", file.format);
  if (ui::button(text.c_str()) && services.spawn_task) {
    std::shared_ptr<FileDialog> dialog =
        services.file_dialog ? services.file_dialog() : std::make_shared<ZenityFileDialog>();
    services.spawn_task(pick_model_file(std::move(dialog)), access.task_cancel_flag);
  }
  ui::blank_line();
  ui::checkbox("Swap y and z axes", choices.swap_yz);
  if (ui::begin_combo("Scale", fmt::format("x{}", 1u << (choices.scale_shift % 32)))) {
    for (std::uint32_t shift = 0; shift < std::size(kScaleLabels); ++shift) {
      ui::selectable_value(choices.scale_shift, shift, kScaleLabels[shift]);
    }
    ui::end_combo();
  }
  ui::blank_line();
  ui::label("Model imports: built-in readers for .vox, .vxl and .gvox");
}

// The height the about region may take so that the whole panel fits the screen below the window's top: the rows
// after the region (measured in the previous frame) keep their place, the region gets what is left, and no more than
// its own text needs. In local window coordinates the auto-fitted window is as tall as the region's top, the region,
// the rows below it and the bottom margin; the toolkit keeps a window within the screen less its safe-area padding.
float about_height(float content, float below) {
  const float window_top = std::max(0.0f, ImGui::GetWindowPos().y);
  const float screen = ImGui::GetIO().DisplaySize.y - 2.0f * ImGui::GetStyle().DisplaySafeAreaPadding.y - window_top;
  const float margin = ImGui::GetCursorStartPos().y + ImGui::GetScrollY();
  // One point short of the edge, against rounding.
  const float fits = std::floor(screen - ImGui::GetCursorPosY() - below - margin) - 1.0f;
  const float minimum = kAboutMinimumRows * kLargeFontSize;
  if (content > 0.0f && content <= fits) return content;
  return std::max(fits, minimum);
}

// The about text, the controls and the links. When the panel would be taller than the screen they scroll in a region
// of their own, so that the world choice and "Play" stay in view on the program's first window; the whole window
// scrolls only when even a few rows of them do not fit.
void about_region(const PanelServices& services) {
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const ImGuiID content_id = ImGui::GetID("##about content");
  const ImGuiID below_id = ImGui::GetID("##below about");
  const float height = about_height(storage.GetFloat(content_id, 0.0f), storage.GetFloat(below_id, 0.0f));
  ImGui::BeginChild("##about", ImVec2(0.0f, height), false, ImGuiWindowFlags_NavFlattened);
  ImGui::PushTextWrapPos(0.0f);
  const ui::LabelStyle large{GuiFont::large, std::nullopt};
  ui::label(kAboutText, large);
  ui::label(kControlsText, large);
  link("GitHub", source_code_address(), services);
  link("YouTube", video_channel_address(), services);
  storage.SetFloat(content_id, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
}

}  // namespace

std::string_view source_code_address() { return BRICKRAY_SOURCE_CODE_ADDRESS; }
std::string_view video_channel_address() { return BRICKRAY_VIDEO_CHANNEL_ADDRESS; }
std::string_view builtin_model_address() { return BRICKRAY_BUILTIN_MODEL_ADDRESS; }

void main_menu_panel(MenuPanelAccess& access, const PanelServices& services) {
  MenuChoices& choices = access.choices;
  const ui::LabelStyle large_white{GuiFont::large, ui::kWhite};
  // The window's width is fixed: long labels (the about text, the features, an error) wrap at its right edge.
  ImGui::PushTextWrapPos(0.0f);

  ui::label(fmt::format("Brickray Alpha {}", game::to_string(services.version())), {GuiFont::large, ui::kStrongText});
  ui::label("TECH DEMO - Work in progress", large_white);
  ui::separator();
  about_region(services);
  const float below_about = ImGui::GetCursorPosY();
  ui::separator();
  ui::label("Play now", large_white);
  ui::blank_line();

  world_combo(choices.world_source);
  if (choices.world_source.is_built_in()) {
    // The credit row: a label and a link reading as one sentence.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, ImGui::GetStyle().ItemSpacing.y));
    if (builtin_model_address().empty()) {
      ui::label(fmt::format("World: {}, built with the engine's own shapes", lab::kBuiltinModelName));
    } else {
      ui::label("World: ");
      ui::same_line_tight();
      link(lab::kBuiltinModelName, builtin_model_address(), services);
      ui::same_line_tight();
      ui::label(", built with the engine's own shapes");
    }
    ImGui::PopStyleVar();
  }
  if (choices.world_source.file() != nullptr) file_options(access, services);
  if (!choices.world_source.is_tcp_multiplayer()) {
    ui::blank_line();
    ui::checkbox("Open world to TCP", choices.open_to_tcp);
    ui::text_field("##port", choices.host_port);
    ui::blank_line();
  } else {
    ui::blank_line();
    ui::text_field("##address", choices.join_address);
    ui::blank_line();
  }
  ui::blank_line();
  if (ui::button("Play", GuiFont::huge)) access.play_pressed = true;
  if (!choices.error_text.empty()) {
    ui::separator();
    ui::label(choices.error_text);
  }
  ImGui::GetStateStorage()->SetFloat(ImGui::GetID("##below about"), ImGui::GetCursorPosY() - below_about);
  ImGui::PopTextWrapPos();
}

MenuPanel make_world_select_panel(ImGuiContext* gui, PanelServices services) {
  return [gui, services = std::move(services)](MenuPanelAccess& access) {
    ImGui::SetCurrentContext(gui);
    // First shown at the top, centred. The panel fits itself to the screen below the window's top (its about region
    // scrolls); on a screen too small even for that, the window is cut to the screen's height and scrolls.
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetIO().DisplaySize.x * 0.5f, 0.0f), ImGuiCond_FirstUseEver,
                            ImVec2(0.5f, 0.0f));
    if (ui::begin_dark_window(kWorldSelectWindow, kWorldSelectWidth)) main_menu_panel(access, services);
    ui::end_dark_window();
  };
}

}  // namespace main_menu
