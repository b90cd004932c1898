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
  const VkPresentModeKHR mode =
      context_.contains<WindowSurface>() ? context_.get<WindowSurface>()->present_mode() : VK_PRESENT_MODE_MAILBOX_KHR;
  pacer_.pace(frame_interval_for(mode, refresh_hz));
}

}  // namespace hal::windowing
