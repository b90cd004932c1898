#pragma once
// UiOverlay: the program's one GUI context and the bridge to it. It feeds the GUI the window's input, keeps one
// GUI frame open between two overlay phases so that any system can add windows to it, and in FrameOverlay ends
// that frame, paints it over the frame's image in the swapchain view and begins the next. While the game holds the
// pointer locked (CursorState's grab), the GUI has no pointer and no buttons (gui_input.h).
//
// Systems that draw GUI windows do so while handling FrameTick or FrameUpdate, through the context:
//
//   ImGui::SetCurrentContext(overlay->gui_context());
//   ImGui::Begin("Settings"); ... ImGui::End();
//
// What they draw is painted in the same frame's FrameOverlay. A redraw without a frame to draw into (FrameSkipped:
// a minimised window) ends the GUI frame unpainted, so windows drawn on every FrameTick do not pile up in one GUI
// frame while nothing is shown. The GUI writes no files (no settings or log file) and makes no requests of the
// platform (cursor shapes, clipboard): those are discarded. Main thread only.

#include <memory>
#include <optional>
#include <utility>

#include <imgui.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/ui_overlay/gui_input.h"
#include "game/client/graphics/ui_overlay/gui_painter.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/platform/platform_event.h"
#include "game/hal/settings/cursor_state.h"

namespace graphics::ui_overlay {

// The GUI context with its input and painter; the system below ties it to the frame phases.
class GuiSession {
 public:
  // A context with the program's fonts and keyboard navigation (gui_fonts.h) and the toolkit's default style, a
  // painter for `format`, and the first frame begun with empty input for a `window` at `pixels_per_point`.
  GuiSession(std::shared_ptr<hal::gpu::Device> device, VkFormat format, WindowSize window, float pixels_per_point);
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  ImGuiContext* context() const { return context_; }
  void accept(const hal::PlatformEvent& event) { input_.accept(event); }
  void set_pointer_locked(bool locked) { input_.set_pointer_locked(locked); }

  // Ends the open frame and paints it into `encoder` on `target`; then begins the next frame with the gathered
  // input.
  void end_frame_and_paint(hal::gpu::CommandEncoder& encoder, VkImageView target, VkExtent2D extent,
                           WindowSize window, float pixels_per_point);
  // Ends the open frame without painting it and begins the next with the gathered input.
  void end_frame_unpainted(WindowSize window, float pixels_per_point);

 private:
  ImGuiContext* context_;
  GuiInput input_;
  std::optional<GuiPainter> painter_;
};

template <class Surface>
class BasicUiOverlay {
 public:
  using Encoder = BasicRenderEncoder<Surface>;
  using Dependencies = framework::Dependencies<framework::Shared<Encoder>, framework::Shared<hal::gpu::GpuDevice>,
                                              framework::Shared<hal::CursorState>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() {
    return framework::handlers(&BasicUiOverlay::on_platform_event, &BasicUiOverlay::on_frame_overlay,
                               &BasicUiOverlay::on_frame_skipped);
  }

  BasicUiOverlay(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {
    const auto encoder = dependencies_.template get<Encoder>();
    session_.emplace(dependencies_.template get<hal::gpu::GpuDevice>()->shared_device(), encoder->surface_format(),
                     encoder->window_size(), encoder->scale_factor());
  }

  // The GUI context other systems draw their windows into.
  ImGuiContext* gui_context() const { return session_->context(); }

  // The pointer lock is read as each event arrives and before each frame begins: the game locks and frees it
  // between events (the frame step), and the window shell follows at once.
  void on_platform_event(const hal::PlatformEvent& event) {
    follow_pointer_lock();
    session_->accept(event);
  }

  void on_frame_overlay(const FrameOverlay&) {
    follow_pointer_lock();
    const auto encoder_system = dependencies_.template get<Encoder>();
    const WindowSize window = encoder_system->window_size();
    const float scale = encoder_system->scale_factor();
    auto encoder = encoder_system->borrow();
    const auto view = encoder_system->swapchain_view();
    session_->end_frame_and_paint(*encoder, view.view, view.surface->extent(), window, scale);
  }

  void on_frame_skipped(const hal::FrameSkipped&) {
    follow_pointer_lock();
    const auto encoder_system = dependencies_.template get<Encoder>();
    session_->end_frame_unpainted(encoder_system->window_size(), encoder_system->scale_factor());
  }

 private:
  void follow_pointer_lock() {
    session_->set_pointer_locked(dependencies_.template get<hal::CursorState>()->get().grab);
  }

  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::optional<GuiSession> session_;
};

using UiOverlay = BasicUiOverlay<hal::windowing::WindowSurface>;

}  // namespace graphics::ui_overlay
