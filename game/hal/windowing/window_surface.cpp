/*
 * Keeps a swapchain for the program's window and hands out one frame at a time. A redraw presents
 * the frame acquired by an earlier one, repairs what has changed since, then acquires the next;
 * when it ends without a frame it raises FrameSkipped. Problems are mostly recorded in
 * `needs_configure_` and `surface_lost_` and dealt with at the next redraw, so events and failed
 * calls only have to set a flag.
 */
#include "game/hal/windowing/window_surface.h"

#include "base/fatal.h"
#include "base/log.h"
#include "game/hal/windowing/surface_choices.h"

namespace hal::windowing {
namespace {

constexpr const char* kTarget = "hal::windowing";

// Used for the log only; how a result is handled is decided in redraw. A lost device falls under
// the default text.
const char* acquire_error_text(VkResult result) {
  switch (result) {
    case VK_TIMEOUT:
    case VK_NOT_READY:
      return "A timeout was encountered while trying to acquire the next frame";
    case VK_ERROR_OUT_OF_DATE_KHR:
      return "The underlying surface has changed, and therefore the swap chain must be updated";
    case VK_ERROR_SURFACE_LOST_KHR:
      return "The swap chain has been lost and needs to be recreated";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "There is no more memory left to allocate a new frame";
    default:
      return "The device could not provide a frame";
  }
}

}  // namespace

// The order matters: make_swapchain needs `device_` and fills `formats_`, from which `format_` and
// then its view format are chosen, and configure needs both. A surface offering only BGRA8 unorm
// is configured as unorm with BGRA8 sRGB as its view format.
WindowSurface::WindowSurface(framework::ContextHandle context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(dependencies) {
  device_ = dependencies_.get<gpu::GpuDevice>()->shared_device();
  // Kept for comparison: a redraw that finds another scale asks for this system to be reset.
  scale_factor_ = dependencies_.get<WindowBackend>()->window().scale_factor();
  make_swapchain();
  format_ = choose_surface_format(formats_);
  view_format_ = srgb_counterpart(format_);
  validate_vsync();
  configure();
}

// A frame still held is presented before its swapchain is released.
WindowSurface::~WindowSurface() {
  present_frame();
  swapchain_.reset();
}

// A surface for the window and its swapchain, with what they support on the device's adapter.
void WindowSurface::make_swapchain() {
  // The old swapchain goes before the surface it was made for is replaced.
  swapchain_.reset();
  auto instance = dependencies_.get<gpu::GpuInstance>();
  surface_ = instance->create_surface(dependencies_.get<WindowBackend>()->window().sdl_window());
  swapchain_ = instance->create_swapchain(surface_, device_);
  gpu::SurfaceCapabilities capabilities = swapchain_->capabilities();
  formats_ = std::move(capabilities.formats);
  present_modes_ = std::move(capabilities.present_modes);
  BR_ASSERT(!present_modes_.empty(), "The window surface reports no present mode.");
  vsync_choices_ = vsync_choices_of(present_modes_);
}

// Writes the replacement back, so the settings show what is really in use: 1 on a surface offering
// {0, 2} becomes 0 in both places. `vsync_` is set first, so on_settings_changed finds the two
// equal after this write and asks for no further configuration.
void WindowSurface::validate_vsync() {
  const std::uint8_t setting = dependencies_.get<GraphicsSettings>()->get().vsync;
  vsync_ = supported_vsync(setting, vsync_choices_);
  if (vsync_ != setting) dependencies_.get_mut<GraphicsSettings>()->get_mut().vsync = vsync_;
}

void WindowSurface::on_settings_changed(const GraphicsSettingsChanged&) {
  if (dependencies_.get<GraphicsSettings>()->get().vsync != vsync_) needs_configure_ = true;
}

// Brings the swapchain in line with the window's size and the VSync setting. A frame still held is
// presented first, since it belongs to the configuration being replaced.
void WindowSurface::configure() {
  present_frame();
  validate_vsync();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  dependencies_.get<WindowBackend>()->window().size_in_pixels(width, height);
  // A window without area, such as a minimised one, cannot have a swapchain; the flag makes a
  // later redraw try again.
  if (width == 0 || height == 0) {
    needs_configure_ = true;
    return;
  }
  present_mode_ = present_mode_for(vsync_, present_modes_);
  const VkResult result = swapchain_->configure({format_, view_format_, width, height, present_mode_});
  if (result == VK_ERROR_SURFACE_LOST_KHR) surface_lost_ = true;
  // Success clears the flag; any other result leaves it set, so the next redraw retries.
  needs_configure_ = result != VK_SUCCESS;
}

// A resize only sets the flag, so several of them before a redraw cost one configuration.
void WindowSurface::on_platform_event(const PlatformEvent& event) {
  if (event.tag == PlatformEvent::kResized) {
    needs_configure_ = true;
  } else if (event.tag == PlatformEvent::kRedrawRequested) {
    redraw();
  }
}

void WindowSurface::redraw() {
  present_frame();
  const Window& window = dependencies_.get<WindowBackend>()->window();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  window.size_in_pixels(width, height);
  // A changed scale asks for a reset and acquires nothing in this redraw.
  if (window.scale_factor() != scale_factor_) {
    context_.request_reset<WindowSurface>();
  } else if (width != 0 && height != 0) {
    if (surface_lost_) {
      // As written a lost surface waited for a resize; a new one is made at once.
      make_swapchain();
      surface_lost_ = false;
      // The new swapchain has not been configured yet.
      needs_configure_ = true;
    }
    if (needs_configure_) configure();
    // False when configure gave up, for instance because the size became 0 in the meantime.
    if (swapchain_->configured()) {
      VkResult result = swapchain_->acquire();
      // An out-of-date swapchain is configured again and tried once more in the same redraw. If
      // that leaves it unconfigured, the first result stands and is logged below.
      if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        configure();
        result = swapchain_->configured() ? swapchain_->acquire() : result;
      }
      // A suboptimal frame can still be drawn and presented, so it is kept and the swapchain is
      // configured at a later redraw.
      if (result == VK_SUBOPTIMAL_KHR) needs_configure_ = true;
      if (result == VK_ERROR_SURFACE_LOST_KHR) surface_lost_ = true;
      if (result == VK_ERROR_DEVICE_LOST) device_->check(result, "Acquiring a frame");
      if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR)
        logging::warn(kTarget, "Failed to get swapchain texture: {}", acquire_error_text(result));
    }
  }
  if (!swapchain_->has_frame()) context_.raise(FrameSkipped{});
}

// Does nothing without a swapchain or a frame, which lets redraw, configure and the destructor
// call it unconditionally.
void WindowSurface::present_frame() {
  if (!swapchain_ || !swapchain_->has_frame()) return;
  const VkResult result = swapchain_->present();
  // Counts calls to present, whatever their result.
  ++presented_;
  if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
    needs_configure_ = true;
  } else if (result == VK_ERROR_SURFACE_LOST_KHR) {
    surface_lost_ = true;
  }
}

void WindowSurface::window_size(std::uint32_t& width, std::uint32_t& height) const {
  dependencies_.get<WindowBackend>()->window().size_in_pixels(width, height);
}

}  // namespace hal::windowing
