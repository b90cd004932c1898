#pragma once
// The swapchain of one window surface on one device: what the window surface (game/hal/windowing) configures,
// acquires a frame from, draws the frame through and presents. The Vulkan one is made by Backend::create_swapchain;
// tests hand the window surface fakes that report what a window manager would (a lost surface, a failed
// acquisition).
//
// One frame at a time is held, from a successful acquire to the present that releases it; the renderer's commands
// find its image in the colour-attachment layout. A frame nothing drew is still presented.

#include <cstdint>
#include <memory>
#include <vector>

#include <vulkan/vulkan.h>

#include "game/hal/gpu/backend.h"
#include "game/hal/gpu/device.h"

namespace hal::gpu {

struct SurfaceCapabilities {
  std::vector<VkFormat> formats;  // those of the sRGB non-linear colour space, in the order reported
  std::vector<VkPresentModeKHR> present_modes;
};

struct SwapchainConfig {
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkFormat view_format = VK_FORMAT_UNDEFINED;  // the frame views' format: `format` or its sRGB counterpart
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
};

class Swapchain {
 public:
  virtual ~Swapchain() = default;

  virtual SurfaceCapabilities capabilities() = 0;
  // Replaces the images (waiting for the frames still on the GPU). VK_SUCCESS; VK_NOT_READY when the surface is
  // 0 x 0 for now; VK_ERROR_SURFACE_LOST_KHR; any other error has gone to the device's error handler. On failure no
  // images are left.
  virtual VkResult configure(const SwapchainConfig& config) = 0;
  virtual bool configured() const = 0;
  virtual VkExtent2D extent() const = 0;

  // Holds the next image: VK_SUCCESS or VK_SUBOPTIMAL_KHR (held, but due for a new configuration); otherwise the
  // error, and nothing held.
  virtual VkResult acquire() = 0;
  virtual bool has_frame() const = 0;
  virtual VkImageView frame_view() const = 0;
  virtual VkImage frame_image() const = 0;
  // The held frame's drawing, once per frame.
  virtual void submit(std::vector<CommandBuffer> commands) = 0;
  // Presents and releases the held frame: VK_SUCCESS, VK_SUBOPTIMAL_KHR, VK_ERROR_OUT_OF_DATE_KHR or
  // VK_ERROR_SURFACE_LOST_KHR; other errors have gone to the device's error handler.
  virtual VkResult present() = 0;
};

// "The GPU device cannot present to windows." when the device has no swapchain support.
std::unique_ptr<Swapchain> create_vulkan_swapchain(std::shared_ptr<Surface> surface, std::shared_ptr<Device> device);

}  // namespace hal::gpu
