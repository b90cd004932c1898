#pragma once
// A Vulkan device with the semantics the renderer is written for:
// - new buffers and textures read zero;
// - queue writes are staged in host memory of their own and copied in queue order before the next submission,
//   never into memory the GPU may still be reading;
// - resources stay alive while a recorded or submitted command refers to them; `poll` lets go of what the GPU has
//   finished, so a dropped resource is destroyed only after every submission that used it.
// One queue does everything. Textures live in the general layout from creation on. Main thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/result.h"
#include "game/hal/gpu/backend.h"
#include "game/hal/gpu/limits.h"

namespace hal::gpu {

namespace detail {
struct DeviceCore;
struct BufferObject;
struct TextureObject;
struct ViewObject;
}  // namespace detail

// Buffer usage, as the renderer names it; copy source and destination are always added.
enum BufferUsage : std::uint32_t {
  kUsageUniform = 1u << 0,
  kUsageStorage = 1u << 1,
  kUsageCopySrc = 1u << 2,
  kUsageCopyDst = 1u << 3,
  kUsageIndirect = 1u << 4,
  kUsageVertex = 1u << 5,
  kUsageIndex = 1u << 6,
};

// Texture usage; copy source and destination are always added.
enum TextureUsage : std::uint32_t {
  kTextureBinding = 1u << 0,
  kTextureStorage = 1u << 1,
  kTextureRenderAttachment = 1u << 2,
  kTextureCopySrc = 1u << 3,
  kTextureCopyDst = 1u << 4,
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::shared_ptr<detail::BufferObject> object) : object_(std::move(object)) {}
  explicit operator bool() const { return object_ != nullptr; }
  std::uint64_t size() const;
  std::uint32_t usage() const;
  VkBuffer vk_buffer() const;
  const std::shared_ptr<detail::BufferObject>& object() const { return object_; }
  bool operator==(const Buffer&) const = default;

 private:
  std::shared_ptr<detail::BufferObject> object_;
};

struct TextureDescriptor {
  std::string label;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth = 1;
  bool three_dimensional = false;
  std::uint32_t mip_levels = 1;    // 2-D textures only
  std::uint32_t array_layers = 1;  // 2-D textures only; more than one gives array views
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  std::uint32_t usage = 0;
  std::vector<VkFormat> view_formats;
};

class Texture {
 public:
  Texture() = default;
  explicit Texture(std::shared_ptr<detail::TextureObject> object) : object_(std::move(object)) {}
  explicit operator bool() const { return object_ != nullptr; }
  const TextureDescriptor& descriptor() const;
  VkImage vk_image() const;
  const std::shared_ptr<detail::TextureObject>& object() const { return object_; }
  bool operator==(const Texture&) const = default;

 private:
  std::shared_ptr<detail::TextureObject> object_;
};

class TextureView {
 public:
  TextureView() = default;
  explicit TextureView(std::shared_ptr<detail::ViewObject> object) : object_(std::move(object)) {}
  explicit operator bool() const { return object_ != nullptr; }
  VkImageView vk_view() const;
  VkFormat format() const;
  const Texture& texture() const;
  const std::shared_ptr<detail::ViewObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::ViewObject> object_;
};

// Recorded commands, ready for Queue::submit. Holds what they use until the GPU is done with it; dropped without
// being submitted, it gives its commands back to the pool.
class CommandBuffer {
 public:
  CommandBuffer() = default;
  CommandBuffer(CommandBuffer&& other) noexcept
      : core_(std::move(other.core_)),
        buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
        keep_(std::move(other.keep_)) {}
  CommandBuffer& operator=(CommandBuffer&& other) noexcept;
  ~CommandBuffer();

 private:
  friend class CommandEncoder;
  friend class Queue;
  std::shared_ptr<detail::DeviceCore> core_;
  VkCommandBuffer buffer_ = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<const void>> keep_;
};

// What a command encoder records, told as it is recorded: tests check the order, bindings and sizes of a frame's
// commands without running them. Labels are those the objects were created with.
class CommandObserver {
 public:
  struct Bindings {
    std::string_view pipeline;
    std::vector<std::string_view> groups;  // at sets 0, 1, ...
    std::vector<std::uint32_t> dynamic_offsets;
  };
  virtual ~CommandObserver() = default;
  // A pass: compute passes have no target.
  virtual void begin_pass(std::string_view label, VkImageView target) = 0;
  virtual void end_pass() = 0;
  virtual void dispatch(const Bindings& bindings, std::uint32_t x, std::uint32_t y, std::uint32_t z) = 0;
  virtual void dispatch_indirect(const Bindings& bindings, VkBuffer arguments, std::uint64_t offset) = 0;
  virtual void draw(const Bindings& bindings, std::uint32_t first_vertex, std::uint32_t vertex_count,
                    std::uint32_t first_instance, std::uint32_t instance_count) = 0;
};

class CommandEncoder {
 public:
  CommandEncoder(std::shared_ptr<detail::DeviceCore> core, std::string label);
  CommandEncoder(CommandEncoder&& other) noexcept
      : core_(std::move(other.core_)),
        buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
        keep_(std::move(other.keep_)),
        observer_(std::move(other.observer_)) {}
  CommandEncoder& operator=(CommandEncoder&&) = delete;
  ~CommandEncoder();

  void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset, const Buffer& destination,
                             std::uint64_t destination_offset, std::uint64_t size);
  // A full memory barrier: every command before it happens before every command after it.
  void barrier();
  // Keeps an object alive until the GPU has run these commands (for raw Vulkan recording).
  void keep(std::shared_ptr<const void> object) { keep_.push_back(std::move(object)); }
  VkCommandBuffer vk_command_buffer() const { return buffer_; }
  CommandBuffer finish();

  // Brackets the dispatches of one compute pass: a debug label for GPU tools (when the debug utilities are on)
  // and a pass for the observer.
  void begin_compute_pass(const std::string& label);
  void end_compute_pass();

  // Tells `observer` (or nobody, when null) of every pass, dispatch and draw recorded from now on.
  void observe(std::shared_ptr<CommandObserver> observer) { observer_ = std::move(observer); }
  CommandObserver* observer() const { return observer_.get(); }

 private:
  std::shared_ptr<detail::DeviceCore> core_;
  VkCommandBuffer buffer_ = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<const void>> keep_;
  std::shared_ptr<CommandObserver> observer_;
};

// Binary semaphores a submission waits for and signals (the window surface's acquire and present).
struct SubmitSync {
  VkSemaphore wait = VK_NULL_HANDLE;
  VkPipelineStageFlags2 wait_stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSemaphore signal = VK_NULL_HANDLE;
};

class Queue {
 public:
  Queue() = default;
  explicit Queue(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }

  // Copies `bytes` now; they land at `offset` before any later submission runs.
  void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) const;
  // A staging area of `size` bytes whose content lands at `offset` like a write; null when the queue cannot
  // stage that much.
  std::span<std::byte> stage_write(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) const;
  // Copies the texels of one mip level of one array layer of a 2-D texture, or the whole of a 3-D one, now (rows
  // and slices tightly packed, the level's whole size); they land before any later submission runs.
  void write_texture(const Texture& texture, std::uint32_t mip_level, std::uint32_t layer,
                     std::span<const std::byte> texels) const;
  // Runs the staged writes, then the command buffers, in order.
  void submit(std::vector<CommandBuffer> buffers, const SubmitSync& sync = {}) const;
  VkQueue vk_queue() const;

 private:
  std::shared_ptr<detail::DeviceCore> core_;
};

class Device {
 public:
  // A device with no GPU behind it, for driving the platform systems in tests: it has limits and an error
  // handler; creating resources on it stops the program.
  static std::shared_ptr<Device> stand_in(const Limits& limits);
  explicit Device(std::shared_ptr<detail::DeviceCore> core);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Limits& limits() const;
  Queue queue() const;

  // Receives every uncaptured error (lost, out of memory, validation) of this device, possibly from inside poll.
  void set_error_handler(std::function<void(const DeviceError&)> handler);
  // Hands an error to the handler as the device would (validation messages, injected failures).
  void report(const DeviceError& error) const;

  // Lets go of everything the GPU has finished; never waits.
  void poll();
  // Waits at most `timeout` for every submission so far; false on time-out or loss.
  bool wait_idle(std::chrono::milliseconds timeout);
  // The number of the latest submission, and a bounded wait for one (false on time-out or loss).
  std::uint64_t last_submission() const;
  bool wait_submission(std::uint64_t submission, std::chrono::milliseconds timeout);
  // Hands device loss and memory exhaustion to the error handler (false); stops on misuse; true on success.
  bool check(VkResult result, std::string_view what);

  Buffer create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage);
  Texture create_texture(const TextureDescriptor& descriptor);
  // A two- or three-dimensional view of the whole texture in `format` (its own, or one of its view formats): all
  // mip levels, and a 2-D array view when the texture has more than one layer.
  TextureView create_view(const Texture& texture, VkFormat format);
  CommandEncoder create_command_encoder(std::string label);

  // Blocking read-backs, bounded by `timeout` (tests and tools).
  base::Result<std::vector<std::byte>, DeviceError> read_buffer(
      const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  base::Result<std::vector<std::byte>, DeviceError> read_texture(
      const Texture& texture, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // One mip level of one array layer of a 2-D texture.
  base::Result<std::vector<std::byte>, DeviceError> read_texture_level(
      const Texture& texture, std::uint32_t mip_level, std::uint32_t layer,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Whether swapchains can be made, and made with views in another format (an sRGB view of a unorm surface).
  bool supports_swapchain() const;
  bool supports_swapchain_view_formats() const;

  VkDevice vk_device() const;
  VkPhysicalDevice vk_physical_device() const;
  std::uint32_t queue_family() const;
  const std::shared_ptr<detail::DeviceCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::DeviceCore> core_;
};

// Bytes per texel of the colour formats the engine uses (0 for others).
std::uint32_t texel_size(VkFormat format);
bool is_depth_format(VkFormat format);

// An image layout change ordered after every earlier command and before every later one.
void transition(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                VkImageLayout to);

}  // namespace hal::gpu
