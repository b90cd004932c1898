#pragma once
// The window as a presentable GPU surface: a swapchain at the window's size in the chosen format and the present
// mode of the VSync setting, a texture acquired on every redraw and presented at the end of the dispatch that drew
// it (at the latest at the next redraw). A redraw that ends without a texture raises FrameSkipped.
//
// The renderer draws the held frame through submit(): its commands find the texture in the colour-attachment layout
// and may use it through frame_view() (always the sRGB counterpart of the surface format). A frame nothing drew
// is still presented, after the layer's own layout transition. At most two frames are in flight.
//
// A resize only marks the swapchain as due: it is configured once, at the next redraw, at the window's size then.
// Configuring waits for the GPU to go idle, and a drag-resize reports many sizes per loop iteration, each in a
// dispatch of its own. The swapchain comes from the GPU backend (gpu/swapchain.h), so tests drive this system over
// a fake window and swapchain.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/gpu/swapchain.h"
#include "game/hal/platform/platform_event.h"
#include "game/hal/settings/graphics_settings.h"
#include "game/hal/windowing/window_backend.h"

namespace hal::windowing {

class WindowSurface {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<WindowBackend>, framework::Mutable<GraphicsSettings>,
                              framework::Shared<gpu::GpuInstance>, framework::Shared<gpu::GpuDevice>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() {
    return framework::handlers(&WindowSurface::on_platform_event, &WindowSurface::on_set_target,
                               &WindowSurface::on_settings_changed);
  }

  WindowSurface(framework::ContextHandle context, Dependencies dependencies);
  ~WindowSurface();
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;

  void on_platform_event(const PlatformEvent& event);
  void on_set_target(const SetEventLoopTarget&) { present_frame(); }
  void on_settings_changed(const GraphicsSettingsChanged&);

  bool has_frame() const { return swapchain_->has_frame(); }
  VkImageView frame_view() const { return swapchain_->frame_view(); }
  VkImage frame_image() const { return swapchain_->frame_image(); }
  // The format of every frame view and of the renderer's colour targets.
  VkFormat view_format() const { return view_format_; }
  VkFormat format() const { return format_; }
  VkExtent2D extent() const { return swapchain_->extent(); }
  const std::vector<std::uint8_t>& vsync_choices() const { return vsync_choices_; }
  // The VSync code and present mode of the last configuration.
  std::uint8_t vsync() const { return vsync_; }
  VkPresentModeKHR present_mode() const { return present_mode_; }
  std::uint64_t presented_frames() const { return presented_; }
  // Physical pixels per logical one, as of the last redraw.
  float scale_factor() const { return scale_factor_; }
  // The window's client area in physical pixels, asked of the window now.
  void window_size(std::uint32_t& width, std::uint32_t& height) const;

  // The held frame's drawing, once per frame.
  void submit(std::vector<gpu::CommandBuffer> commands) { swapchain_->submit(std::move(commands)); }

  // Tests only: as when the platform reports the surface lost; the next redraw makes it anew.
  void lose_surface() { surface_lost_ = true; }

 private:
  void make_swapchain();
  void validate_vsync();
  void configure();
  void redraw();
  void present_frame();

  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::shared_ptr<gpu::Device> device_;  // the device the swapchain belongs to
  std::shared_ptr<gpu::Surface> surface_;
  std::unique_ptr<gpu::Swapchain> swapchain_;  // released before its surface
  std::vector<VkFormat> formats_;
  std::vector<VkPresentModeKHR> present_modes_;
  std::vector<std::uint8_t> vsync_choices_;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkFormat view_format_ = VK_FORMAT_UNDEFINED;
  float scale_factor_ = 1.0f;
  bool needs_configure_ = true;
  bool surface_lost_ = false;
  std::uint8_t vsync_ = 0;
  VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
  std::uint64_t presented_ = 0;
};

}  // namespace hal::windowing
