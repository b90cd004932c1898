/*
 * Draws one frame of the panel in ImGui's immediate mode: place and size the next window, open it,
 * emit the labels and buttons, and hand the presses back by value. Nothing is kept between calls,
 * so a press that the caller ignores is lost.
 */
#include "game/client/side_panel.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "game/client/graphics/ui_overlay/gui_probe.h"
#include "game/client/graphics/ui_overlay/gui_widgets.h"

namespace client {
namespace {

namespace ui = graphics::ui_overlay;

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings;

}  // namespace

SidePanelPresses side_panel_contents(const game::SemanticVersion& version) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // On a display 200 points wide the width becomes 200 and the left edge 0, so the panel does not
  // start off-screen.
  const float width = std::min(kSidePanelWidth, display.x);
  ImGui::SetNextWindowPos(ImVec2(display.x - width, 0.0f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(width, display.y), ImGuiCond_Always);
  SidePanelPresses presses;
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kWhite);
  if (ImGui::Begin(kSidePanel, nullptr, kPanelFlags)) {
    ui::probe_window(kSidePanel);
    ui::label(fmt::format("Brickray Alpha {}", game::to_string(version)));
    ui::label("TECH DEMO - Work in progress\n");
    ui::label("Press t to lock/unlock pointer");
    presses.settings = ui::button("Settings");
    presses.main_menu = ui::button("Main menu");
  }
  // ImGui wants End after Begin whatever Begin returned, so it stands outside the if.
  ImGui::End();
  ImGui::PopStyleColor();
  return presses;
}

}  // namespace client
