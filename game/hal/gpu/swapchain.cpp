/*
 * Manages the swapchain of one window surface on one device: it builds the images, hands them out
 * one at a time, brackets the renderer's commands with layout changes and queues the result for
 * presentation. Control runs configure, acquire, submit, present, and the held frame in `frame_`
 * links the last three by recording which image and which slot they work on. Two sets of
 * semaphores order the GPU work: `acquired_` by slot makes drawing wait for the image, and
 * `rendered_` by image makes presentation wait for drawing. Reconfiguring waits for the device to
 * go idle, because it destroys what earlier frames used.
 */
#include "game/hal/gpu/swapchain.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "base/fatal.h"
#include "game/hal/gpu/vk_struct.h"

namespace hal::gpu {
namespace {

using namespace std::chrono_literals;

class VulkanSwapchain final : public Swapchain {
 public:
  VulkanSwapchain(std::shared_ptr<Surface> surface, std::shared_ptr<Device> device)
      : surface_(std::move(surface)), device_(std::move(device)) {
    BR_ASSERT(device_->supports_swapchain(), "The GPU device cannot present to windows.");
    // The array starts out null, so the destructor can tell a semaphore that was created from one
    // that was not. These belong to the slots rather than the images, so they survive each
    // reconfiguration.
    for (VkSemaphore& semaphore : acquired_) {
      const auto info = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
      device_->check(vkCreateSemaphore(device_->vk_device(), &info, nullptr, &semaphore), "Creating a semaphore");
    }
  }

  ~VulkanSwapchain() override {
    // The images, views and semaphores may still be used by frames on the GPU.
    device_->wait_idle(5s);
    destroy_swapchain(swapchain_);
    for (VkSemaphore semaphore : acquired_)
      if (semaphore != VK_NULL_HANDLE) vkDestroySemaphore(device_->vk_device(), semaphore, nullptr);
  }

  // Each list is read with two calls: the first, with a null array, gives the count, and the
  // second fills an array of that size. Formats of other colour spaces are dropped because
  // configure always asks for the sRGB non-linear one.
  SurfaceCapabilities capabilities() override {
    VkPhysicalDevice physical = device_->vk_physical_device();
    VkSurfaceKHR surface = surface_->vk_surface();
    std::uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, formats.data());
    SurfaceCapabilities capabilities;
    for (const VkSurfaceFormatKHR& format : formats)
      if (format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) capabilities.formats.push_back(format.format);
    count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, nullptr);
    capabilities.present_modes.resize(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, capabilities.present_modes.data());
    return capabilities;
  }

  VkResult configure(const SwapchainConfig& config) override {
    VkSurfaceCapabilitiesKHR caps;
    const VkResult queried =
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_->vk_physical_device(), surface_->vk_surface(), &caps);
    // A lost surface is returned without going through the device's error check, as the caller is
    // expected to handle it.
    if (queried == VK_ERROR_SURFACE_LOST_KHR) return queried;
    if (!device_->check(queried, "Reading the surface capabilities")) return queried;
    VkExtent2D extent{config.width, config.height};
    // A current extent of 0xFFFFFFFF means the surface takes its size from the swapchain, so the
    // configured size is used. Otherwise the surface dictates the size: a configuration of 1280 x
    // 720 on a surface that reports 1920 x 1080 gives 1920 x 1080.
    if (caps.currentExtent.width != std::numeric_limits<std::uint32_t>::max()) extent = caps.currentExtent;
    extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    // Vulkan does not allow a swapchain with an empty extent, which is what a minimised window can
    // report. This returns before the current swapchain is touched.
    if (extent.width == 0 || extent.height == 0) return VK_NOT_READY;

    // The old swapchain's images may still be read by the GPU or the presentation engine.
    device_->wait_idle(5s);
    // At least two images are asked for, so one can be drawn while another is shown. A maximum of
    // 0 means no upper limit: minimum 1 and maximum 0 give 2, minimum 3 and maximum 8 give 3, and
    // minimum 1 and maximum 1 give 1.
    std::uint32_t images = std::max(caps.minImageCount, 2u);
    if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);
    // Views in a second format need a swapchain made with the mutable-format flag and a list of
    // the formats in use. When the formats are equal or the device lacks support, neither is
    // passed and the views fall back to the image format.
    const bool view_formats = config.format != config.view_format && device_->supports_swapchain_view_formats();
    const VkFormat list[2] = {config.format, config.view_format};
    auto format_list = vk_struct<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
    format_list.viewFormatCount = 2;
    format_list.pViewFormats = list;

    auto info = vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    info.pNext = view_formats ? &format_list : nullptr;
    info.flags = view_formats ? VK_SWAPCHAIN_CREATE_MUTABLE_FORMAT_BIT_KHR : 0;
    info.surface = surface_->vk_surface();
    info.minImageCount = images;
    info.imageFormat = config.format;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    // Opaque composition keeps the window from blending with what is behind it through the image's
    // alpha. Where it is not offered, the blending is left to the window system.
    info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                              ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                              : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    info.presentMode = config.present_mode;
    info.clipped = VK_TRUE;
    // Handing over the old swapchain lets the driver reuse its resources. It is retired by this
    // call even when creation fails, so it is destroyed below before the result is examined.
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR created = VK_NULL_HANDLE;
    const VkResult result = vkCreateSwapchainKHR(device_->vk_device(), &info, nullptr, &created);
    destroy_swapchain(swapchain_);
    swapchain_ = VK_NULL_HANDLE;
    if (result == VK_ERROR_SURFACE_LOST_KHR) return result;
    if (!device_->check(result, "Creating the swapchain")) return result;
    swapchain_ = created;
    extent_ = extent;

    std::uint32_t count = 0;
    vkGetSwapchainImagesKHR(device_->vk_device(), swapchain_, &count, nullptr);
    images_.resize(count);
    vkGetSwapchainImagesKHR(device_->vk_device(), swapchain_, &count, images_.data());
    // `views_` and `rendered_` get one entry per image in the same order, so the acquired image
    // index addresses all three vectors.
    for (VkImage image : images_) {
      auto view_info = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
      view_info.image = image;
      view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
      view_info.format = view_formats ? config.view_format : config.format;
      // The colour aspect, one mip level from level 0 and one array layer from layer 0, which is
      // the whole of a swapchain image.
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
    return VK_SUCCESS;
  }

  bool configured() const override { return swapchain_ != VK_NULL_HANDLE; }
  VkExtent2D extent() const override { return extent_; }

  // Needs a configured swapchain. Slots alternate 0, 1, 0, and a slot is reused only after its
  // previous submission has finished, which also keeps the CPU at most two frames ahead of the
  // GPU.
  VkResult acquire() override {
    const std::size_t slot = next_slot_;
    // The slot's semaphore is free again once the submission that waited for it has run.
    if (!device_->wait_submission(slot_submission_[slot], 5s)) return VK_TIMEOUT;
    std::uint32_t image = 0;
    // Waits up to one second for an image. The call can return before the image is ready to be
    // written; the slot's semaphore is signalled when it is, and submit makes the GPU wait for
    // that.
    const VkResult result =
        vkAcquireNextImageKHR(device_->vk_device(), swapchain_, std::chrono::nanoseconds(1s).count(),
                              acquired_[slot], VK_NULL_HANDLE, &image);
    // A suboptimal image is still acquired and its semaphore will be signalled, so it counts as
    // held. On other results the slot does not advance, and the next attempt uses the same
    // unsignalled semaphore.
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
      frame_ = Frame{image, slot, false};
      next_slot_ = (slot + 1) % kFramesInFlight;
    }
    return result;
  }

  bool has_frame() const override { return frame_.has_value(); }

  VkImageView frame_view() const override {
    BR_ASSERT(frame_.has_value(), "No frame is held.");
    return views_[frame_->image];
  }

  VkImage frame_image() const override {
    BR_ASSERT(frame_.has_value(), "No frame is held.");
    return images_[frame_->image];
  }

  // Wraps the caller's commands between two command buffers of its own, so they can assume the
  // colour-attachment layout and need not restore the layout for presentation.
  void submit(std::vector<CommandBuffer> commands) override {
    BR_ASSERT(frame_.has_value() && !frame_->drawn, "A frame is drawn once, while it is held.");
    const VkImage image = images_[frame_->image];
    CommandEncoder before = device_->create_command_encoder("Frame acquire");
    // Starting from the undefined layout works whether the image is new or was presented before,
    // at the price of its old contents. A frame must therefore clear or cover whatever it shows.
    transition(before.vk_command_buffer(), image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    CommandEncoder after = device_->create_command_encoder("Frame present");
    transition(after.vk_command_buffer(), image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    std::vector<CommandBuffer> all;
    all.push_back(before.finish());
    for (CommandBuffer& buffer : commands) all.push_back(std::move(buffer));
    all.push_back(after.finish());
    // The batch waits for the image of this slot and signals the semaphore of this image. Drawing
    // twice would wait on the first semaphore again with nothing left to signal it, hence the
    // assertion above.
    SubmitSync sync;
    sync.wait = acquired_[frame_->slot];
    sync.signal = rendered_[frame_->image];
    device_->queue().submit(std::move(all), sync);
    // Read directly after the submit so that it names this batch; acquire waits for it before
    // reusing the slot's semaphore.
    slot_submission_[frame_->slot] = device_->last_submission();
    frame_->drawn = true;
  }

  VkResult present() override {
    BR_ASSERT(frame_.has_value(), "No frame is held.");
    // An undrawn frame still goes through an empty submit, which consumes the acquire semaphore,
    // moves the image to the present layout and signals the semaphore waited for below.
    if (!frame_->drawn) submit({});
    auto info = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &rendered_[frame_->image];
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain_;
    info.pImageIndices = &frame_->image;
    const VkResult result = vkQueuePresentKHR(device_->queue().vk_queue(), &info);
    // The frame is released whatever the result, so the caller can go on to acquire or configure.
    // It comes after the present call because the present info points into the frame.
    frame_.reset();
    // These three results are left to the caller, which answers them by configuring again or
    // making a new surface; only other failures go to the device's check.
    if (result != VK_SUBOPTIMAL_KHR && result != VK_ERROR_OUT_OF_DATE_KHR && result != VK_ERROR_SURFACE_LOST_KHR)
      device_->check(result, "Presenting a frame");
    return result;
  }

 private:
  struct Frame {
    std::uint32_t image;
    std::size_t slot;
    bool drawn = false;
  };

  // The GPU must be done with these objects. Views go before the swapchain that owns their images,
  // and the images themselves are only forgotten, since they are destroyed with it. A null
  // swapchain is accepted, as on the first configure.
  void destroy_swapchain(VkSwapchainKHR swapchain) {
    VkDevice handle = device_->vk_device();
    for (VkImageView view : views_) vkDestroyImageView(handle, view, nullptr);
    for (VkSemaphore semaphore : rendered_) vkDestroySemaphore(handle, semaphore, nullptr);
    views_.clear();
    rendered_.clear();
    images_.clear();
    if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(handle, swapchain, nullptr);
  }

  // Shared ownership keeps the surface and device alive until the destructor body has destroyed
  // the objects made from them.
  std::shared_ptr<Surface> surface_;
  std::shared_ptr<Device> device_;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{0, 0};
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkSemaphore> rendered_;  // per image: signalled by the frame's last submission, waited by present
  static constexpr std::size_t kFramesInFlight = 2;
  std::array<VkSemaphore, kFramesInFlight> acquired_{};
  // The submission that last waited on each slot's acquire semaphore.
  std::array<std::uint64_t, kFramesInFlight> slot_submission_{};
  std::size_t next_slot_ = 0;
  std::optional<Frame> frame_;
};

}  // namespace

std::unique_ptr<Swapchain> create_vulkan_swapchain(std::shared_ptr<Surface> surface, std::shared_ptr<Device> device) {
  return std::make_unique<VulkanSwapchain>(std::move(surface), std::move(device));
}

}  // namespace hal::gpu
