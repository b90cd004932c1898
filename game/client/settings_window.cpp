/*
 * Draws the contents of the graphics settings window and compares two sets of settings. The GUI is
 * immediate mode: the contents are drawn anew for each frame, and the widgets are handed
 * references into the caller's settings and adapter, where a choice lands. The view supplies what
 * the choices depend on, such as the adapters, the window size and the VSync modes. The small
 * helpers each draw one control and return early while their list is closed.
 */
#include "game/client/settings_window.h"

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "base/fatal.h"
#include "game/client/graphics/ui_overlay/gui_widgets.h"

namespace client {
namespace {

namespace ui = graphics::ui_overlay;
using hal::ResolutionMode;

// The closed box names the adapter at current_adapter, while a choice goes into `adapter`. The
// index must be valid even when the list is closed, since the name is read first.
void gpu_combo(hal::GpuId& adapter, const SettingsView& view) {
  BR_ASSERT(view.current_adapter >= 0 && static_cast<std::size_t>(view.current_adapter) < view.adapters.size(),
            kNoCurrentAdapter);
  const hal::gpu::GpuInfo& current = view.adapters[static_cast<std::size_t>(view.current_adapter)];
  // False means that the list is closed. end_combo() belongs to an open list, so it is skipped
  // here and in the other combos.
  if (!ui::begin_combo("GPU", current.info.name)) return;
  for (std::size_t i = 0; i < view.adapters.size(); ++i) {
    // Two adapters of the same model share a label.
    ImGui::PushID(static_cast<int>(i));
    ui::selectable_value(adapter, view.adapters[i].id, view.adapters[i].info.name.c_str());
    ImGui::PopID();
  }
  ui::end_combo();
}

// Switching the mode starts from fresh values: a factor of 1, or the window's present width and
// height as the fixed size.
void resolution_combo(ResolutionMode& resolution, graphics::WindowSize window) {
  if (!ui::begin_combo("Resolution", resolution.is_fixed() ? "Fixed" : "Proportional to window")) return;
  ui::selectable_value(resolution, ResolutionMode::proportional(1), "Proportional to window");
  ui::selectable_value(resolution, ResolutionMode::fixed(window.width, window.height), "Fixed");
  ui::end_combo();
}

// Draws the controls that fit the mode: two size sliders when fixed, otherwise a list of factors
// from kMinScale to kMaxScale.
void resolution_details(ResolutionMode& resolution) {
  if (resolution.is_fixed()) {
    ui::slider_u32("Width", resolution.width, hal::kMinFixedSize, hal::kMaxFixedSize);
    ui::slider_u32("Height", resolution.height, hal::kMinFixedSize, hal::kMaxFixedSize);
    return;
  }
  if (!ui::begin_combo("Scale factor", fmt::format("x{}", resolution.scale))) return;
  // The counter is eight bits wide, so kMaxScale must stay below 255. At 255 the counter would
  // wrap to 0 and the loop would not end.
  for (std::uint8_t scale = hal::kMinScale; scale <= hal::kMaxScale; ++scale) {
    ui::selectable_value(resolution.scale, scale, fmt::format("x{}", scale).c_str());
  }
  ui::end_combo();
}

void vsync_combo(std::uint8_t& vsync, const std::vector<std::uint8_t>& modes) {
  if (!ui::begin_combo("VSync", hal::vsync_label(vsync))) return;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // A mode above kVsyncFast is offered as kVsyncOn. Two entries can then carry the same label,
    // and the index pushed as an id keeps them apart.
    const std::uint8_t value = modes[i] <= hal::kVsyncFast ? modes[i] : hal::kVsyncOn;
    ImGui::PushID(static_cast<int>(i));
    ui::selectable_value(vsync, value, hal::vsync_label(value));
    ImGui::PopID();
  }
  ui::end_combo();
}

}  // namespace

void settings_window_contents(hal::GraphicsSettingsState& settings, hal::GpuId& adapter, const SettingsView& view) {
  // The empty text padded to 53 characters follows the 8 of "Graphics", so the heading is 61
  // characters long.
  ui::label(fmt::format("Graphics{:53}", ""), {ui::GuiFont::regular, ui::kStrongText});
  ui::checkbox("Antialiasing", settings.antialiasing);
  gpu_combo(adapter, view);
  resolution_combo(settings.resolution, view.window_size);
  ui::checkbox("Indirect lighting", settings.indirect_lighting);
  // Decided after the resolution combo, so a new choice shows its own fields in the same frame.
  resolution_details(settings.resolution);
  if (!view.render_size_note.empty()) {
    // A wrap position of 0 breaks the note at the window's right edge. The pop restores the
    // earlier wrapping for the widgets below.
    ImGui::PushTextWrapPos(0.0f);
    ui::label(view.render_size_note);
    ImGui::PopTextWrapPos();
  }
  ui::slider_f32("Field-of-view", settings.field_of_view, hal::kMinFieldOfView, hal::kMaxFieldOfView);
  ui::slider_f32("LOD bias", settings.lod_bias, hal::kMinLodBias, hal::kMaxLodBias);
  ui::slider_u32("Render distance", settings.render_distance, hal::kMinRenderDistance, hal::kMaxRenderDistance);
  vsync_combo(settings.vsync, view.vsync_modes);
}

// Compares field by field, so a field added to the settings has to be added here as well, or a
// change in it goes unnoticed. The chosen adapter is held apart from the settings and is not
// covered.
bool settings_differ(const hal::GraphicsSettingsState& a, const hal::GraphicsSettingsState& b) {
  return a.antialiasing != b.antialiasing || a.indirect_lighting != b.indirect_lighting ||
         !(a.field_of_view == b.field_of_view) || !(a.lod_bias == b.lod_bias) ||
         a.render_distance != b.render_distance || !(a.resolution == b.resolution) || a.vsync != b.vsync;
}

}  // namespace client
