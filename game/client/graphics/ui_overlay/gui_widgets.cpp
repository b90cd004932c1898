#include "game/client/graphics/ui_overlay/gui_widgets.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "game/client/graphics/ui_overlay/gui_probe.h"

namespace graphics::ui_overlay {
namespace {

// A window taller than the screen is cut to the screen's height; it then shows a scroll bar and scrolls with the
// wheel, so nothing of it is out of reach (the menu's World Select window in a small program window).
constexpr ImGuiWindowFlags kDarkWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                              ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize;

// Whether the text names something visible (the toolkit hides what follows "##").
std::string_view shown_part(const char* text) {
  const std::string_view view(text);
  return view.substr(0, view.find("##"));
}

int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

void push_dark_frame() {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(2.0f, 2.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  // The windows' least height is 20 points, not the toolkit's 32: a short window fits its content.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 20.0f));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(60, 60, 60, 255));
  ImGui::PushStyleColor(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 250));
}

void pop_dark_frame() {
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(4);
}

bool begin_framed(const char* id, ImGuiWindowFlags flags) {
  push_dark_frame();
  const bool open = ImGui::Begin(id, nullptr, flags);
  pop_dark_frame();
  // The windows' own text colour stays until end_dark_window.
  probe_window(id);
  return open;
}

}  // namespace

void label(std::string_view text, const LabelStyle& style) {
  ImGui::PushFont(gui_font(style.font));
  if (style.colour) ImGui::PushStyleColor(ImGuiCol_Text, *style.colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (style.colour) ImGui::PopStyleColor();
  ImGui::PopFont();
  probe_item("label", text);
}

void blank_line() { label(""); }

void separator() {
  ImGui::Separator();
  probe_item("separator", "");
}

bool button(const char* text, GuiFont font) {
  ImGui::PushFont(gui_font(font));
  const bool clicked = ImGui::Button(text);
  ImGui::PopFont();
  probe_item("button", shown_part(text));
  return clicked;
}

bool checkbox(const char* text, bool& value) {
  const bool changed = ImGui::Checkbox(text, &value);
  probe_item("checkbox", shown_part(text), value ? "true" : "false");
  return changed;
}

bool hyperlink(const char* text, std::string_view address) {
  if (address.empty() || *text == '\0') return false;
  // An invisible button under the text gives the link a button's click: a press and a release over it, or the
  // keyboard's activation of the focused link.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(text);
  const bool clicked = ImGui::InvisibleButton(text, size);
  const ImU32 colour = ImGui::GetColorU32(kLinkText);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(at, colour, text);
  draw->AddLine(ImVec2(at.x, at.y + size.y - 1.0f), ImVec2(at.x + size.x, at.y + size.y - 1.0f), colour);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  probe_item("link", text, address);
  return clicked;
}

bool text_field(const char* id, std::string& text) {
  // The toolkit writes into the string's own buffer, growing it through the callback.
  const bool changed = ImGui::InputText(id, text.data(), text.capacity() + 1, ImGuiInputTextFlags_CallbackResize,
                                        &resize_string, &text);
  probe_item("text_field", shown_part(id).empty() ? std::string_view(id).substr(2) : shown_part(id), text);
  return changed;
}

bool slider_u32(const char* text, std::uint32_t& value, std::uint32_t min, std::uint32_t max) {
  const bool changed =
      ImGui::SliderScalar(text, ImGuiDataType_U32, &value, &min, &max, "%u", ImGuiSliderFlags_AlwaysClamp);
  probe_item("slider", shown_part(text), std::to_string(value));
  return changed;
}

bool slider_f32(const char* text, float& value, float min, float max) {
  const float before = value;
  bool changed = ImGui::SliderScalar(text, ImGuiDataType_Float, &value, &min, &max, "%.3f",
                                     ImGuiSliderFlags_AlwaysClamp);
  if (!std::isfinite(value)) {
    value = before;
    changed = false;
  }
  probe_item("slider", shown_part(text), fmt::format("{}", value));
  return changed;
}

bool begin_combo(const char* text, const std::string& shown) {
  const bool open = ImGui::BeginCombo(text, shown.c_str());
  probe_item("combo", shown_part(text), shown);
  return open;
}

void end_combo() { ImGui::EndCombo(); }

bool selectable_entry(const char* text, bool selected) {
  const bool clicked = ImGui::Selectable(text, selected);
  probe_item("entry", shown_part(text), selected ? "selected" : "");
  return clicked;
}

void same_line_tight() { ImGui::SameLine(0.0f, 0.0f); }

void open_in_browser(std::string_view address) {
  std::string owned(address);
  char program[] = "xdg-open";
  char* arguments[] = {program, owned.data(), nullptr};
  // Forked twice, so the browser launcher is nobody's child here and leaves no zombie behind.
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    if (fork() == 0) {
      execvp(program, arguments);
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool begin_dark_window(const char* id, float width) {
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
  ImGui::PushStyleColor(ImGuiCol_Text, kPlainText);
  return begin_framed(id, kDarkWindowFlags);
}

bool begin_centred_dark_window(const char* id) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, kPlainText);
  return begin_framed(id, kDarkWindowFlags | ImGuiWindowFlags_NoMove);
}

void end_dark_window() {
  ImGui::End();
  ImGui::PopStyleColor();
}

}  // namespace graphics::ui_overlay
