#include "game/hal/windowing/window_surface.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/fatal.h"
#include "base/log.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/windowing/surface_choices.h"

namespace hal::windowing {
namespace {

using namespace std::chrono_literals;
using gpu::vk_struct;

constexpr const char* kTarget = "hal::windowing";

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

WindowSurface::WindowSurface(framework::ContextHandle context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(dependencies) {
  device_ = dependencies_.get<gpu::GpuDevice>()->shared_device();
  BR_ASSERT(device_->supports_swapchain(), "The GPU device cannot present to windows.");
  {
    auto backend = dependencies_.get<WindowBackend>();
    surface_ = dependencies_.get<gpu::GpuInstance>()->create_surface(backend->window().sdl_window());
    scale_factor_ = backend->window().scale_factor();
  }
  for (VkSemaphore& semaphore : acquired_) {
    const auto info = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    device_->check(vkCreateSemaphore(device_->vk_device(), &info, nullptr, &semaphore), "Creating a semaphore");
  }
  read_capabilities();
  format_ = choose_surface_format(formats_);
  view_format_ = srgb_counterpart(format_);
  validate_vsync();
  configure();
}

WindowSurface::~WindowSurface() {
  present_frame();
  device_->wait_idle(5s);
  destroy_swapchain(swapchain_);
  for (VkSemaphore semaphore : acquired_)
    if (semaphore != VK_NULL_HANDLE) vkDestroySemaphore(device_->vk_device(), semaphore, nullptr);
}

gpu::Device& WindowSurface::device() const { return *device_; }

void WindowSurface::read_capabilities() {
  VkPhysicalDevice physical = device_->vk_physical_device();
  VkSurfaceKHR surface = surface_->vk_surface();
  std::uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, formats.data());
  formats_.clear();
  for (const VkSurfaceFormatKHR& format : formats)
    if (format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) formats_.push_back(format.format);
  count = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, nullptr);
  present_modes_.resize(count);
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, present_modes_.data());
  BR_ASSERT(!present_modes_.empty(), "The window surface reports no present mode.");
  vsync_choices_ = vsync_choices_of(present_modes_);
}

void WindowSurface::validate_vsync() {
  const std::uint8_t setting = dependencies_.get<GraphicsSettings>()->get().vsync;
  vsync_ = supported_vsync(setting, vsync_choices_);
  if (vsync_ != setting) dependencies_.get_mut<GraphicsSettings>()->get_mut().vsync = vsync_;
}

void WindowSurface::on_settings_changed(const GraphicsSettingsChanged&) {
  if (dependencies_.get<GraphicsSettings>()->get().vsync != vsync_) needs_configure_ = true;
}

void WindowSurface::destroy_swapchain(VkSwapchainKHR swapchain) {
  VkDevice handle = device_->vk_device();
  for (VkImageView view : views_) vkDestroyImageView(handle, view, nullptr);
  for (VkSemaphore semaphore : rendered_) vkDestroySemaphore(handle, semaphore, nullptr);
  views_.clear();
  rendered_.clear();
  images_.clear();
  if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(handle, swapchain, nullptr);
}

void WindowSurface::configure() {
  present_frame();
  validate_vsync();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  dependencies_.get<WindowBackend>()->window().size_in_pixels(width, height);
  if (width == 0 || height == 0) {
    needs_configure_ = true;
    return;
  }
  VkSurfaceCapabilitiesKHR caps;
  const VkResult queried =
      vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_->vk_physical_device(), surface_->vk_surface(), &caps);
  if (queried == VK_ERROR_SURFACE_LOST_KHR) {
    surface_lost_ = true;
    needs_configure_ = true;
    return;
  }
  device_->check(queried, "Reading the surface capabilities");
  VkExtent2D extent{width, height};
  if (caps.currentExtent.width != std::numeric_limits<std::uint32_t>::max()) extent = caps.currentExtent;
  extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
  extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  if (extent.width == 0 || extent.height == 0) {
    needs_configure_ = true;
    return;
  }

  // The old swapchain's images may still be read by the GPU or the presentation engine.
  device_->wait_idle(5s);
  present_mode_ = present_mode_for(vsync_, present_modes_);
  std::uint32_t images = std::max(caps.minImageCount, 2u);
  if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);
  const bool view_formats = format_ != view_format_ && device_->supports_swapchain_view_formats();
  const VkFormat list[2] = {format_, view_format_};
  auto format_list = vk_struct<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
  format_list.viewFormatCount = 2;
  format_list.pViewFormats = list;

  auto info = vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
  info.pNext = view_formats ? &format_list : nullptr;
  info.flags = view_formats ? VK_SWAPCHAIN_CREATE_MUTABLE_FORMAT_BIT_KHR : 0;
  info.surface = surface_->vk_surface();
  info.minImageCount = images;
  info.imageFormat = format_;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  info.presentMode = present_mode_;
  info.clipped = VK_TRUE;
  info.oldSwapchain = swapchain_;
  VkSwapchainKHR created = VK_NULL_HANDLE;
  const VkResult result = vkCreateSwapchainKHR(device_->vk_device(), &info, nullptr, &created);
  destroy_swapchain(swapchain_);
  swapchain_ = VK_NULL_HANDLE;
  if (result == VK_ERROR_SURFACE_LOST_KHR) {
    surface_lost_ = true;
    needs_configure_ = true;
    return;
  }
  if (!device_->check(result, "Creating the swapchain")) {
    needs_configure_ = true;
    return;
  }
  swapchain_ = created;
  extent_ = extent;

  std::uint32_t count = 0;
  vkGetSwapchainImagesKHR(device_->vk_device(), swapchain_, &count, nullptr);
  images_.resize(count);
  vkGetSwapchainImagesKHR(device_->vk_device(), swapchain_, &count, images_.data());
  for (VkImage image : images_) {
    auto view_info = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = view_formats ? view_format_ : format_;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    device_->check(vkCreateImageView(device_->vk_device(), &view_info, nullptr, &view), "Creating a frame view");
    views_.push_back(view);
    const auto semaphore_info = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    VkSemaphore semaphore = VK_NULL_HANDLE;
    device_->check(vkCreateSemaphore(device_->vk_device(), &semaphore_info, nullptr, &semaphore),
                   "Creating a semaphore");
    rendered_.push_back(semaphore);
  }
  needs_configure_ = false;
}

VkResult WindowSurface::acquire() {
  const std::size_t slot = next_slot_;
  // The slot's semaphore is free again once the submission that waited for it has run.
  if (!device_->wait_submission(slot_submission_[slot], 5s)) return VK_TIMEOUT;
  std::uint32_t image = 0;
  const VkResult result =
      vkAcquireNextImageKHR(device_->vk_device(), swapchain_, std::chrono::nanoseconds(1s).count(), acquired_[slot],
                            VK_NULL_HANDLE, &image);
  if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
    if (result == VK_SUBOPTIMAL_KHR) needs_configure_ = true;
    frame_ = Frame{image, slot, false};
    next_slot_ = (slot + 1) % kFramesInFlight;
    return VK_SUCCESS;
  }
  return result;
}

void WindowSurface::on_platform_event(const PlatformEvent& event) {
  if (event.tag == PlatformEvent::kResized) {
    configure();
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
  if (window.scale_factor() != scale_factor_) {
    context_.request_reset<WindowSurface>();
  } else if (width != 0 && height != 0) {
    if (surface_lost_) {
      // As written a lost surface waited for a resize; a new one is made at once. The old swapchain's views and
      // semaphores may still be used by frames on the GPU.
      device_->wait_idle(5s);
      destroy_swapchain(swapchain_);
      swapchain_ = VK_NULL_HANDLE;
      surface_ = dependencies_.get<gpu::GpuInstance>()->create_surface(window.sdl_window());
      read_capabilities();
      surface_lost_ = false;
      needs_configure_ = true;
    }
    if (needs_configure_) configure();
    if (swapchain_ != VK_NULL_HANDLE) {
      VkResult result = acquire();
      if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        configure();
        result = swapchain_ != VK_NULL_HANDLE ? acquire() : result;
      }
      if (result == VK_ERROR_SURFACE_LOST_KHR) surface_lost_ = true;
      if (result == VK_ERROR_DEVICE_LOST) device_->check(result, "Acquiring a frame");
      if (result != VK_SUCCESS) logging::warn(kTarget, "Failed to get swapchain texture: {}", acquire_error_text(result));
    }
  }
  if (!frame_) context_.raise(FrameSkipped{});
}

VkImageView WindowSurface::frame_view() const {
  BR_ASSERT(frame_.has_value(), "No frame is held.");
  return views_[frame_->image];
}

VkImage WindowSurface::frame_image() const {
  BR_ASSERT(frame_.has_value(), "No frame is held.");
  return images_[frame_->image];
}

void WindowSurface::submit(std::vector<gpu::CommandBuffer> commands) {
  BR_ASSERT(frame_.has_value() && !frame_->drawn, "A frame is drawn once, while it is held.");
  const VkImage image = images_[frame_->image];
  gpu::CommandEncoder before = device_->create_command_encoder("Frame acquire");
  gpu::transition(before.vk_command_buffer(), image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  gpu::CommandEncoder after = device_->create_command_encoder("Frame present");
  gpu::transition(after.vk_command_buffer(), image, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  std::vector<gpu::CommandBuffer> all;
  all.push_back(before.finish());
  for (gpu::CommandBuffer& buffer : commands) all.push_back(std::move(buffer));
  all.push_back(after.finish());
  gpu::SubmitSync sync;
  sync.wait = acquired_[frame_->slot];
  sync.signal = rendered_[frame_->image];
  device_->queue().submit(std::move(all), sync);
  slot_submission_[frame_->slot] = device_->last_submission();
  frame_->drawn = true;
}

void WindowSurface::present_frame() {
  if (!frame_) return;
  if (!frame_->drawn) submit({});
  auto info = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
  info.waitSemaphoreCount = 1;
  info.pWaitSemaphores = &rendered_[frame_->image];
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain_;
  info.pImageIndices = &frame_->image;
  const VkResult result = vkQueuePresentKHR(device_->queue().vk_queue(), &info);
  frame_.reset();
  ++presented_;
  if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
    needs_configure_ = true;
  } else if (result == VK_ERROR_SURFACE_LOST_KHR) {
    surface_lost_ = true;
  } else {
    device_->check(result, "Presenting a frame");
  }
}

void WindowSurface::window_size(std::uint32_t& width, std::uint32_t& height) const {
  dependencies_.get<WindowBackend>()->window().size_in_pixels(width, height);
}

}  // namespace hal::windowing
