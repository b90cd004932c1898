#include "game/hal/windowing/platform_systems.h"

#include "game/hal/windowing/surface_choices.h"
#include "game/hal/windowing/window_surface.h"

namespace hal::windowing {

void SystemLoopServices::retain_surface_adapters() {
  auto backend = context_.get<WindowBackend>();
  auto instance = context_.get_mut<gpu::GpuInstance>();
  // A temporary surface: only adapters able to present to the window stay selectable.
  std::shared_ptr<gpu::Surface> surface = instance->create_surface(backend->window().sdl_window());
  instance->retain_surface_adapters(*surface);
}

void SystemLoopServices::pace_frame() {
  const std::uint32_t refresh_hz = context_.get<WindowBackend>()->window().refresh_hz();
  VkPresentModeKHR mode = VK_PRESENT_MODE_MAILBOX_KHR;
  bool presenting = false;
  if (context_.contains<WindowSurface>()) {
    auto surface = context_.get<WindowSurface>();
    mode = surface->present_mode();
    // Fifo waits only for a frame it was handed: a minimised window presents nothing and would spin.
    presenting = surface->presented_frames() != presented_at_last_pace_;
    presented_at_last_pace_ = surface->presented_frames();
  }
  pacer_.pace(frame_interval_for(mode, refresh_hz, presenting));
}

}  // namespace hal::windowing
