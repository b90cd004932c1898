#pragma once
// The in-game Settings window's contents: the graphics settings and the GPU choice, edited as working copies that
// the in-game windows (in_game_ui.h) compare and write back only when something really changed.

#include <cstdint>
#include <string_view>
#include <vector>

#include "game/client/graphics/render_encoder.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/settings/gpu_selection.h"
#include "game/hal/settings/graphics_settings.h"

namespace client {

inline constexpr const char* kSettingsWindow = "Settings";
inline constexpr float kSettingsWindowWidth = 400.0f;
inline constexpr float kSettingsWindowFirstY = 150.0f;
inline constexpr const char* kNoCurrentAdapter = "The adapter in use is not in the adapter list.";

// What the window shows beside the working copies.
struct SettingsView {
  const std::vector<hal::gpu::GpuInfo>& adapters;  // labels and keys, in list order
  std::int64_t current_adapter;                     // the adapter in use (its label is the GPU combo's text)
  graphics::WindowSize window_size;                 // the "Fixed" entry's size
  const std::vector<std::uint8_t>& vsync_modes;     // the surface's supported VSync codes
  std::string_view render_size_note = {};           // why the render is smaller than asked; empty when it is not
};

// Draws the window into the current GUI context, editing only the working copies.
void settings_window_contents(hal::GraphicsSettingsState& settings, hal::GpuId& adapter, const SettingsView& view);

// Whether the working copy differs from the settings it was taken from (a float that is not a number differs).
bool settings_differ(const hal::GraphicsSettingsState& a, const hal::GraphicsSettingsState& b);

}  // namespace client
