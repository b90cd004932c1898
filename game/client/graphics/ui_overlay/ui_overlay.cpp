#include "game/client/graphics/ui_overlay/ui_overlay.h"

#include "game/client/graphics/ui_overlay/gui_fonts.h"
#include "game/client/graphics/ui_overlay/gui_probe.h"

namespace graphics::ui_overlay {

GuiSession::GuiSession(std::shared_ptr<hal::gpu::Device> device, VkFormat format, WindowSize window,
                       float pixels_per_point)
    : context_(ImGui::CreateContext()) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  configure_gui_io(io);
  GuiInput::configure(io);
#ifdef BRICKRAY_GUI_PROBE
  // Builds for whole-program tests log every frame's widgets.
  static GuiProbe probe;
  install_gui_probe(&probe);
#endif
  painter_.emplace(std::move(device), format);
  input_.apply(io, window, pixels_per_point);
  ImGui::NewFrame();
}

GuiSession::~GuiSession() {
  ImGui::SetCurrentContext(context_);
  painter_.reset();
  ImGui::DestroyContext(context_);
}

void GuiSession::end_frame_and_paint(hal::gpu::CommandEncoder& encoder, VkImageView target, VkExtent2D extent,
                                     WindowSize window, float pixels_per_point) {
  ImGui::SetCurrentContext(context_);
  // The toolkit tessellates as it ends the frame, and its next frame reuses the shapes' memory: the ended frame is
  // painted before the next begins, which no system can tell apart from the other order.
  ImGui::Render();
  painter_->paint(encoder, *ImGui::GetDrawData(), target, extent, window, pixels_per_point);
  input_.apply(ImGui::GetIO(), window, pixels_per_point);
  ImGui::NewFrame();
}

void GuiSession::end_frame_unpainted(WindowSize window, float pixels_per_point) {
  ImGui::SetCurrentContext(context_);
  ImGui::EndFrame();
  input_.apply(ImGui::GetIO(), window, pixels_per_point);
  ImGui::NewFrame();
}

}  // namespace graphics::ui_overlay

// The window's overlay is compiled here, so the window surface's side of the interface is checked with the library.
template class graphics::ui_overlay::BasicUiOverlay<hal::windowing::WindowSurface>;
