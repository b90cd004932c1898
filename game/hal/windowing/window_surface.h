#pragma once
// The window as a presentable GPU surface: a swapchain at the window's size in the chosen format and the present
// mode of the VSync setting, a texture acquired on every redraw and presented at the end of the dispatch that drew
// it (at the latest at the next redraw). A redraw that ends without a texture raises FrameSkipped.
//
// The renderer draws the held frame through submit(): its commands find the texture in the colour-attachment layout
// and may use it through frame_view() (always the sRGB counterpart of the surface format). A frame nothing drew
// is still presented, after the layer's own layout transition. At most two frames are in flight.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/gpu_instance.h"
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

  bool has_frame() const { return frame_.has_value(); }
  VkImageView frame_view() const;
  VkImage frame_image() const;
  // The format of every frame view and of the renderer's colour targets.
  VkFormat view_format() const { return view_format_; }
  VkFormat format() const { return format_; }
  VkExtent2D extent() const { return extent_; }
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
  void submit(std::vector<gpu::CommandBuffer> commands);

  // Tests only: as when the platform reports the surface lost; the next redraw makes it anew.
  void lose_surface() { surface_lost_ = true; }

 private:
  gpu::Device& device() const;
  void read_capabilities();
  void validate_vsync();
  void configure();
  void destroy_swapchain(VkSwapchainKHR swapchain);
  VkResult acquire();
  void redraw();
  void present_frame();

  struct Frame {
    std::uint32_t image;
    std::size_t slot;
    bool drawn = false;
  };

  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::shared_ptr<gpu::Device> device_;  // the device the swapchain belongs to
  std::shared_ptr<gpu::Surface> surface_;
  std::vector<VkFormat> formats_;
  std::vector<VkPresentModeKHR> present_modes_;
  std::vector<std::uint8_t> vsync_choices_;
  std::optional<Frame> frame_;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkFormat view_format_ = VK_FORMAT_UNDEFINED;
  float scale_factor_ = 1.0f;
  bool needs_configure_ = true;
  bool surface_lost_ = false;
  std::uint8_t vsync_ = 0;
  VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;

  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{0, 0};
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkSemaphore> rendered_;  // per image: signalled by the frame's last submission, waited by present
  static constexpr std::size_t kFramesInFlight = 2;
  std::array<VkSemaphore, kFramesInFlight> acquired_{};
  std::array<std::uint64_t, kFramesInFlight> slot_submission_{};
  std::size_t next_slot_ = 0;
  std::uint64_t presented_ = 0;
};

}  // namespace hal::windowing
