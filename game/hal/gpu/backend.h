#pragma once
// The GPU interface the platform systems talk to: a backend enumerates adapters, an adapter reports what it is and
// creates devices. The Vulkan backend (vulkan_backend.h) is the real one; tests drive the systems with fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/result.h"
#include "game/hal/gpu/limits.h"
#include "game/hal/settings/gpu_selection.h"

struct SDL_Window;

namespace hal::gpu {

class Device;
class Swapchain;

enum class DeviceType : std::uint8_t { other, integrated_gpu, discrete_gpu, virtual_gpu, cpu };

// Discrete 0, integrated 1, virtual 2, other 3, CPU 4: adapters are listed by this rank, preferred first.
int device_type_rank(DeviceType type);
std::string_view device_type_name(DeviceType type);

struct AdapterInfo {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  DeviceType device_type = DeviceType::other;
  std::string driver;
  std::string driver_info;
  std::uint8_t backend = kBackendVulkan;

  bool operator==(const AdapterInfo&) const = default;
};

std::string to_debug_string(const AdapterInfo& info);

// What a device reports instead of working: lost, out of memory, a validation message, or a refused request.
struct DeviceError {
  enum class Kind : std::uint8_t { lost, out_of_memory, validation, request_failed };
  Kind kind = Kind::lost;
  std::string message;

  bool operator==(const DeviceError&) const = default;
};
std::string display(const DeviceError& error);
std::string to_debug_string(const DeviceError& error);

// A window's presentable surface; released with the instance that made it still alive.
class Surface {
 public:
  Surface(std::shared_ptr<void> instance_keepalive, VkInstance instance, VkSurfaceKHR surface)
      : keepalive_(std::move(instance_keepalive)), instance_(instance), surface_(surface) {}
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  VkSurfaceKHR vk_surface() const { return surface_; }

 private:
  std::shared_ptr<void> keepalive_;
  VkInstance instance_;
  VkSurfaceKHR surface_;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual AdapterInfo info() const = 0;
  virtual Limits limits() const = 0;
  virtual bool can_present(const Surface& surface) const = 0;
  // Vulkan creates devices at once; the request/event flow around it is the caller's.
  virtual base::Result<std::shared_ptr<Device>, DeviceError> create_device() = 0;
  // The physical device, or null for an adapter with no GPU behind it.
  virtual VkPhysicalDevice vk_physical_device() const { return VK_NULL_HANDLE; }
};

enum class MessageSeverity : std::uint8_t { info, warning, error };
// Receives every message of the validation layer (and of the loader) for the instance's lifetime.
using MessageHandler = std::function<void(MessageSeverity, std::string_view)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<std::shared_ptr<Adapter>> enumerate_adapters() = 0;
  // "Could not create surface for window." comes from the caller; this returns the reason.
  virtual base::Result<std::shared_ptr<Surface>, std::string> create_surface(SDL_Window* window) = 0;
  // Replaces the receiver of the instance's messages (none: they are dropped).
  virtual void set_message_handler(MessageHandler handler) = 0;
  // The swapchain of a surface this backend made, on one of its devices (swapchain.h); Vulkan's unless replaced.
  virtual std::unique_ptr<Swapchain> create_swapchain(std::shared_ptr<Surface> surface,
                                                      std::shared_ptr<Device> device);
};

}  // namespace hal::gpu
