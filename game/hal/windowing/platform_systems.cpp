#include "game/hal/windowing/platform_systems.h"

namespace hal::windowing {

void SystemLoopServices::retain_surface_adapters() {
  auto backend = context_.get<WindowBackend>();
  auto instance = context_.get_mut<gpu::GpuInstance>();
  // A temporary surface: only adapters able to present to the window stay selectable.
  std::shared_ptr<gpu::Surface> surface = instance->create_surface(backend->window().sdl_window());
  instance->retain_surface_adapters(*surface);
}

}  // namespace hal::windowing
