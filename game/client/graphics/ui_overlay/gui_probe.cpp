#include "game/client/graphics/ui_overlay/gui_probe.h"

#include <utility>

#include "base/log.h"

namespace graphics::ui_overlay {
namespace {

GuiProbe* g_probe = nullptr;

}  // namespace

const ProbedWidget* GuiProbe::find(std::string_view label, std::string_view kind) const {
  for (const ProbedWidget& widget : widgets_) {
    if (widget.label == label && (kind.empty() || widget.kind == kind)) return &widget;
  }
  return nullptr;
}

void GuiProbe::record(int frame, ProbedWidget widget) {
  if (frame != frame_) {
    frame_ = frame;
    widgets_.clear();
  }
  // Texts quoted and escaped, so each record is one line that reads back unambiguously whatever a label holds (the
  // menu's texts span lines; error texts and file names may hold quotes).
  logging::trace(kProbeLogTarget, "frame {} {} {} [{}, {}, {}, {}] {}", frame, widget.kind,
                 logging::quote_for_log(widget.label), widget.min.x, widget.min.y, widget.max.x, widget.max.y,
                 logging::quote_for_log(widget.value));
  widgets_.push_back(std::move(widget));
}

void install_gui_probe(GuiProbe* probe) { g_probe = probe; }
GuiProbe* installed_gui_probe() { return g_probe; }

void probe_item(std::string_view kind, std::string_view label, std::string_view value) {
  if (g_probe == nullptr) [[likely]] return;
  g_probe->record(ImGui::GetFrameCount(), ProbedWidget{std::string(kind), std::string(label), std::string(value),
                                                       ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

void probe_window(std::string_view id) {
  if (g_probe == nullptr) [[likely]] return;
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  g_probe->record(ImGui::GetFrameCount(),
                  ProbedWidget{"window", std::string(id), {}, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
}

}  // namespace graphics::ui_overlay
