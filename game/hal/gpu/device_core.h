#pragma once
// The state behind Device, Queue and the resources (internal to the GPU layer).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "game/hal/gpu/device.h"

namespace hal::gpu::detail {

// Host memory that staged writes are copied into; kept alive by every command that reads it.
struct StagingChunk {
  VkDevice device = VK_NULL_HANDLE;  // only the core's lists hold chunks, and they go before the device
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  ~StagingChunk();
};

struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  std::shared_ptr<void> instance_keepalive;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;  // null for a stand-in
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  Limits limits;
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  bool swapchain = false;                 // VK_KHR_swapchain enabled
  bool swapchain_mutable_format = false;  // VK_KHR_swapchain_mutable_format enabled
  std::function<void(const DeviceError&)> error_handler;

  VkCommandPool pool = VK_NULL_HANDLE;
  std::size_t command_buffers = 0;  // allocated from `pool` and not yet freed
  VkSemaphore timeline = VK_NULL_HANDLE;
  std::uint64_t submitted = 0;  // the timeline value of the last submission

  VkCommandBuffer pending = VK_NULL_HANDLE;  // staged writes and initial clears, run before the next submission
  std::vector<std::shared_ptr<const void>> pending_keep;

  struct InFlight {
    std::uint64_t value;
    std::vector<VkCommandBuffer> buffers;
    std::vector<std::shared_ptr<const void>> keep;
  };
  std::deque<InFlight> in_flight;

  std::shared_ptr<StagingChunk> staging;
  // Filled chunks; one is written again once nothing but this list holds it (the GPU has read it).
  std::vector<std::shared_ptr<StagingChunk>> spare_staging;

  ~DeviceCore();
  // Waits for the GPU and lets go of everything the core holds for it (what it holds refers back to the core).
  void shutdown();

  void require_gpu() const;
  // Hands device loss and memory exhaustion to the error handler; stops on any other failure. True on success.
  bool check(VkResult result, std::string_view what);
  void report(const DeviceError& error) const;
  void name(VkObjectType type, std::uint64_t handle, const std::string& label) const;

  std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags fallback) const;
  VkDeviceMemory allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                          VkMemoryPropertyFlags fallback);

  VkCommandBuffer begin_command_buffer();
  void free_command_buffers(std::span<const VkCommandBuffer> buffers);
  // The pending command buffer, begun and ended with a full barrier after whatever it already holds.
  VkCommandBuffer record_pending();
  std::span<std::byte> stage(std::uint64_t size, std::shared_ptr<StagingChunk>& chunk, std::uint64_t& offset);
  void submit(std::vector<VkCommandBuffer> buffers, std::vector<std::shared_ptr<const void>> keep,
              const SubmitSync& sync);
  std::uint64_t completed();
  bool wait(std::uint64_t value, std::chrono::milliseconds timeout);
  void poll();
};

void full_barrier(VkCommandBuffer buffer);

struct BufferObject {
  std::shared_ptr<DeviceCore> core;
  VkBuffer buffer = VK_NULL_HANDLE;  // null when the device could not provide it (the device is then lost)
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
  ~BufferObject();
};

struct TextureObject {
  std::shared_ptr<DeviceCore> core;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  TextureDescriptor descriptor;
  ~TextureObject();
};

struct ViewObject {
  Texture texture;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  ~ViewObject();
};

}  // namespace hal::gpu::detail
