#pragma once
// The GUI's fonts: DejaVu Sans, compiled into the program at build time (no font file is read at run time), baked
// at the toolkit's default size and at the two larger sizes the menus use. Their glyphs cover Latin-1 and the
// bullet U+2022 of the menu's lists.

#include <imgui.h>

namespace graphics::ui_overlay {

enum class GuiFont {
  regular = 0,  // the default size
  large = 1,    // 16 px
  huge = 2,     // 20 px
};

inline constexpr float kRegularFontSize = 13.0f;
inline constexpr float kLargeFontSize = 16.0f;
inline constexpr float kHugeFontSize = 20.0f;

// Adds the three fonts to an empty atlas, in GuiFont order; the first becomes the default.
void add_gui_fonts(ImFontAtlas& atlas);

// One of the fonts of the current context (added by add_gui_fonts).
ImFont* gui_font(GuiFont font);

// What every GUI context of the program starts with: no settings or log file, no cursor shape requests, keyboard
// navigation (so a focused button activates with the keyboard) and the fonts.
void configure_gui_io(ImGuiIO& io);

}  // namespace graphics::ui_overlay
