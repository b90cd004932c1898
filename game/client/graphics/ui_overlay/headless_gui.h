#pragma once
// A GUI context without a window or a painter, for tests of the program's windows: the program's fonts with the
// atlas built, a display size, frames run by hand and a pointer and keys driven through the context's input. The
// GUI probe is installed for its lifetime, so a test finds widgets by label and aims the pointer at them.
//
//   HeadlessGui gui;
//   auto draw = [&] { ... draw windows ... };
//   gui.frames(2, draw);                  // windows that fit their content settle in two frames
//   gui.click("Play", "button", draw);    // a frame, pointer over it, down, up: four frames
//
// HeadlessOverlay puts one in the overlay's place in a context: systems draw into gui_context() during FrameTick and
// FrameUpdate, and each FrameOverlay ends the frame (building the draw data) and begins the next.

#include <cfloat>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/ui_overlay/gui_fonts.h"
#include "game/client/graphics/ui_overlay/gui_probe.h"

namespace graphics::ui_overlay {

class HeadlessGui {
 public:
  static constexpr float kFrameSeconds = 1.0f / 60.0f;

  explicit HeadlessGui(ImVec2 display = {1280.0f, 800.0f}) : context_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    configure_gui_io(io);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.DisplaySize = display;
    io.DeltaTime = kFrameSeconds;
    // Keyboard navigation needs every key mapped; each gets its own slot.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = 256 + key;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    install_gui_probe(&probe_);
  }
  ~HeadlessGui() {
    install_gui_probe(nullptr);
    ImGui::DestroyContext(context_);
  }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

  ImGuiContext* context() const { return context_; }
  ImGuiIO& io() const { return ImGui::GetIO(); }
  const GuiProbe& probe() const { return probe_; }
  void set_display(ImVec2 display) { io().DisplaySize = display; }

  // One frame: draw() between NewFrame and Render (no painter: the draw data is built and dropped).
  template <class Draw>
  void frame(Draw&& draw) {
    ImGui::SetCurrentContext(context_);
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  template <class Draw>
  void frames(int count, Draw&& draw) {
    for (int i = 0; i < count; ++i) frame(draw);
  }

  // Moves the pointer over the widget, then holds the primary button down for one frame and
  // releases it in the next (the frame in which a button reports its click). With `ctrl` the key is held.
  template <class Draw>
  void click(std::string_view label, std::string_view kind, Draw&& draw, bool ctrl = false) {
    // One frame where the pointer was first, so a popup the last click closed is gone.
    frame(draw);
    const ProbedWidget* widget = probe_.find(label, kind);
    ASSERT_NE(widget, nullptr) << "no " << kind << " \"" << label << "\" in the last frame";
    io().MousePos = widget->centre();
    frame(draw);
    io().KeyCtrl = ctrl;
    io().MouseDown[0] = true;
    frame(draw);
    io().MouseDown[0] = false;
    io().KeyCtrl = false;
    frame(draw);
  }

  // Types text into the active text field, then presses Enter for one frame and lets go in the next.
  template <class Draw>
  void type_and_enter(const char* text, Draw&& draw) {
    io().AddInputCharactersUTF8(text);
    frame(draw);
    io().KeysDown[io().KeyMap[ImGuiKey_Enter]] = true;
    frame(draw);
    io().KeysDown[io().KeyMap[ImGuiKey_Enter]] = false;
    frame(draw);
  }

 private:
  ImGuiContext* context_;
  GuiProbe probe_;
};

class HeadlessOverlay {
 public:
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&HeadlessOverlay::on_frame_overlay); }

  HeadlessOverlay() { ImGui::NewFrame(); }
  HeadlessOverlay(const HeadlessOverlay&) = delete;
  HeadlessOverlay& operator=(const HeadlessOverlay&) = delete;

  ImGuiContext* gui_context() const { return gui_.context(); }
  HeadlessGui& gui() { return gui_; }
  const GuiProbe& probe() const { return gui_.probe(); }
  // The vertices painted on the background layer in the frame the last FrameOverlay ended.
  const std::vector<ImDrawVert>& background() const { return background_; }

  void on_frame_overlay(const FrameOverlay&) {
    ImGui::SetCurrentContext(gui_.context());
    ImGui::Render();
    const ImDrawList* layer = ImGui::GetBackgroundDrawList();
    background_.assign(layer->VtxBuffer.begin(), layer->VtxBuffer.end());
    ImGui::NewFrame();
  }

 private:
  HeadlessGui gui_;
  std::vector<ImDrawVert> background_;
};

}  // namespace graphics::ui_overlay
