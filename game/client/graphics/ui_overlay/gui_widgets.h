#pragma once
// The widgets the program's windows are made of: the toolkit's standard widgets with the program's fonts and
// colours, each reported to the GUI probe (gui_probe.h), and the parts the toolkit lacks: hyperlinks, the dark
// window frame and fixed-width windows. They draw into the current GUI context, between NewFrame and Render.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "game/client/graphics/ui_overlay/gui_fonts.h"

namespace graphics::ui_overlay {

inline const ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};
// "Strong" (emphasised) text: brighter than the plain text colour of the windows.
inline const ImVec4 kStrongText{1.0f, 1.0f, 1.0f, 1.0f};
inline const ImVec4 kPlainText{0.82f, 0.82f, 0.82f, 1.0f};
inline const ImVec4 kLinkText{0.35f, 0.65f, 1.0f, 1.0f};

struct LabelStyle {
  GuiFont font = GuiFont::regular;
  std::optional<ImVec4> colour;  // none: the window's text colour
};

void label(std::string_view text, const LabelStyle& style = {});
// An empty label: one text row of space.
void blank_line();
void separator();
// True in the frame the button was clicked (pointer or keyboard activation).
bool button(const char* text, GuiFont font = GuiFont::regular);
bool checkbox(const char* text, bool& value);
// Coloured, underlined text with a hand cursor; true in the frame it was clicked as a button is (released over it,
// or activated from the keyboard). An empty address draws nothing.
bool hyperlink(const char* text, std::string_view address);
// A single-line text edit on `text`; `id` names it (not shown).
bool text_field(const char* id, std::string& text);
// Sliders whose typed or dragged values are clamped to [min, max]. A typed value that is not a finite number is
// discarded: the field keeps its value.
bool slider_u32(const char* text, std::uint32_t& value, std::uint32_t min, std::uint32_t max);
bool slider_f32(const char* text, float& value, float min, float max);

// A combo box; entries go between a true begin_combo and end_combo.
bool begin_combo(const char* text, const std::string& shown);
void end_combo();
// An entry: shown selected when `current == value`; clicking it while they differ assigns the value. True when
// the value changed.
bool selectable_entry(const char* text, bool selected);
template <class T>
bool selectable_value(T& current, const T& value, const char* text) {
  const bool selected = current == value;
  if (!selectable_entry(text, selected) || selected) return false;
  current = value;
  return true;
}

// A left-to-right row without item spacing, so a label and a link read as one sentence: call between items.
void same_line_tight();

// Opens an address in the desktop's web browser (xdg-open), without waiting; any failure is ignored.
void open_in_browser(std::string_view address);

// A window with the dark frame: no title bar, not resizable, no collapse, movable by its background; `width` fixed
// and the height fitted to the content, at most the screen's (then it scrolls). The frame's style is pushed only around Begin,
// so popups and the content keep the context's style. Call end_dark_window whatever begin returned.
bool begin_dark_window(const char* id, float width);
// The same frame on a window anchored at the screen's centre, sized to its content (the loading window).
bool begin_centred_dark_window(const char* id);
void end_dark_window();

}  // namespace graphics::ui_overlay
