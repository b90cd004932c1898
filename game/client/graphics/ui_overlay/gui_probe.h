#pragma once
// A record of the widgets the GUI drew, for tests. The program's own widgets (gui_widgets.h) report each item to
// the installed probe: its kind, label, screen rectangle and value. With no probe installed (the normal program)
// a report costs one pointer test. Builds configured with BRICKRAY_GUI_PROBE=ON install a probe in the overlay's
// session, so a test of the whole program can follow the screens through the log (target "gui_probe", trace),
// one line per widget, its texts quoted as logging::quote_for_log writes them:
//
//   frame 12 button "Play" [540, 610, 596, 642] ""
//   frame 12 label "The file \"a.vox\" could not be read.\nEnd of file" [4, 700, 310, 736] ""
//
//   GuiProbe probe;
//   install_gui_probe(&probe);
//   ... draw a frame ...
//   const ProbedWidget* play = probe.find("Play");   // its rect, to aim the pointer at
//
// Main thread only, like the GUI itself.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace graphics::ui_overlay {

inline constexpr const char* kProbeLogTarget = "gui_probe";

struct ProbedWidget {
  std::string kind;   // "label", "button", "checkbox", "combo", "entry", "slider", "text_field", "link", "window"
  std::string label;  // the text shown (the identity for windows)
  std::string value;  // checkbox "true"/"false", combo's shown text, entry "selected", slider or field contents
  ImVec2 min;
  ImVec2 max;

  ImVec2 centre() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
};

class GuiProbe {
 public:
  // The widgets of the latest frame that drew any, in drawing order.
  const std::vector<ProbedWidget>& widgets() const { return widgets_; }
  // The first widget of the latest frame with that label (and kind, when given), or nullptr.
  const ProbedWidget* find(std::string_view label, std::string_view kind = {}) const;
  bool has(std::string_view label, std::string_view kind = {}) const { return find(label, kind) != nullptr; }

  void record(int frame, ProbedWidget widget);

 private:
  int frame_ = -1;
  std::vector<ProbedWidget> widgets_;
};

// The probe widgets report to (nullptr: none).
void install_gui_probe(GuiProbe* probe);
GuiProbe* installed_gui_probe();

// Reports the item drawn last in the current context.
void probe_item(std::string_view kind, std::string_view label, std::string_view value = {});
// Reports the current window (kind "window", its identity and its whole rectangle).
void probe_window(std::string_view id);

}  // namespace graphics::ui_overlay
