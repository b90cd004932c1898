#pragma once
// The GPU instance and adapter choice. GpuInstance holds the backend's instance, the adapters (sorted, preferred
// first), the adapter in use and the device requests; GpuDevice (gpu_device.h) holds the device every GPU user
// borrows. Nothing blocks: enumeration and device creation are requests in GpuAdapterList whose events
// (AdaptersEnumerated, DeviceReady) arrive when the loop polls them. Vulkan creates devices synchronously, so a
// device request completes on its first poll, on the polling thread.
//
// Before the first device, an adapter that refuses one (its driver lacks what the renderer needs) is passed over
// from then on, until the adapters are enumerated again, and the next adapter in rank order is asked; only when
// every adapter refused does start-up stop, naming each one's reason. Once a device exists, a refused request
// leaves it in use.
//
// Device loss: every device error (lost, out of memory, a validation error) sets one flag; the next counted
// dispatch (maintain) re-requests a device for the adapter in use, and an error again on the dispatch right after
// stops with "GPU context lost repeatedly; aborting.".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "framework/event.h"
#include "game/hal/gpu/backend.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/swapchain.h"
#include "game/hal/settings/gpu_adapter_list.h"
#include "game/hal/settings/gpu_selection.h"

namespace hal::gpu {

struct GpuInfo {
  GpuId id;          // the raw name, possibly empty
  AdapterInfo info;  // an empty name replaced by the backend's display name
};
std::string to_debug_string(const GpuInfo& info);
GpuInfo gpu_info_of(const AdapterInfo& reported);

// Adapters by device type rank (discrete, integrated, virtual, other, CPU), enumeration order within a type.
void sort_adapters(std::vector<std::shared_ptr<Adapter>>& adapters);

namespace on {

struct AdaptersEnumerated {
  std::shared_ptr<const framework::TakeOnce<std::vector<std::shared_ptr<Adapter>>>> adapters;
  std::thread::id polled_on;
};

struct DeviceReady {
  std::int64_t adapter;
  std::shared_ptr<const framework::TakeOnce<base::Result<std::shared_ptr<Device>, DeviceError>>> result;
  std::thread::id polled_on;
  bool force;
  bool delivered;  // a device, not an error (readable without taking)
  // The adapter asked; `adapter` is its index when the request was made, which a later retain may have moved.
  std::shared_ptr<Adapter> requested;
};

}  // namespace on

inline constexpr const char* kAdaptersTakenTwice = "Adapter list was already taken.";
inline constexpr const char* kDeviceTakenTwice = "Device and queue were already taken.";
inline constexpr const char* kForeignThreadGpuEvent = "GPU events must be handled on the thread that polled them.";

// How GpuInstance makes its backend: Vulkan with the window's surface extensions when video is up, no validation.
// Tests (and offscreen tools) install it first and replace the factory.
class GpuBackendSource {
 public:
  using Factory = std::function<std::unique_ptr<Backend>()>;
  GpuBackendSource();
  void set_factory(Factory factory) { factory_ = std::move(factory); }
  std::unique_ptr<Backend> create() const { return factory_(); }

 private:
  Factory factory_;
};

class GpuInstance {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<GpuSelection>, framework::Mutable<GpuAdapterList>,
                                               framework::Shared<GpuBackendSource>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() {
    return framework::handlers(&GpuInstance::on_selection_changed, &GpuInstance::on_adapters_enumerated,
                               &GpuInstance::on_device_ready);
  }

  GpuInstance(framework::ContextHandle context, Dependencies dependencies);

  void on_selection_changed(const GpuSelectionChanged&);
  void on_adapters_enumerated(const on::AdaptersEnumerated& event);
  void on_device_ready(const on::DeviceReady& event);

  void refresh_adapter_infos();
  void choose_gpu_adapter();
  void request_gpu_device(std::int64_t index, bool force);
  // Keeps only the adapters that can present to `surface` (order kept), then refreshes the choice.
  void retain_surface_adapters(const Surface& surface);
  // "Could not create surface for window." and the reason when the backend refuses.
  std::shared_ptr<Surface> create_surface(SDL_Window* window) const;
  // The swapchain of a surface made above, on a device of this instance.
  std::unique_ptr<Swapchain> create_swapchain(std::shared_ptr<Surface> surface, std::shared_ptr<Device> device) const {
    return backend_->create_swapchain(std::move(surface), std::move(device));
  }
  // Once per dispatch with no GPU request pending.
  void maintain();

  // The device and queue of a delivered request, taken once by GpuDevice ("Device and queue were not loaded.").
  std::shared_ptr<Device> take_pending_device();

  const std::vector<std::shared_ptr<Adapter>>& adapters() const { return adapters_; }
  const std::vector<GpuInfo>& adapter_infos() const { return adapter_infos_; }
  std::int64_t current_adapter() const { return current_adapter_; }
  std::uint64_t dispatch_count() const { return dispatch_count_; }
  bool device_error() const { return device_error_->load(); }

 private:
  struct Refusal {
    std::shared_ptr<Adapter> adapter;
    GpuInfo info;
    DeviceError error;
  };
  bool refused(const std::shared_ptr<Adapter>& adapter) const;
  // The first adapter, in rank order, that the selection names and that has not refused a device. Both the
  // refresh and the choice take this one: twins (one GPU listed by two drivers) must not make them disagree.
  std::optional<std::size_t> selected_adapter() const;
  std::optional<std::size_t> first_unrefused_adapter() const;
  [[noreturn]] void stop_with_refusals() const;
  void on_request_refused(const on::DeviceReady& event, DeviceError error);

  std::vector<std::shared_ptr<Adapter>> adapters_;
  std::vector<GpuInfo> adapter_infos_;
  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<std::atomic<bool>> device_error_;
  std::int64_t current_adapter_ = -1;
  std::optional<std::uint64_t> last_loss_dispatch_;  // none until the first loss is handled
  std::uint64_t dispatch_count_ = 0;
  std::shared_ptr<Device> pending_device_;
  bool selection_changed_ = false;
  std::vector<std::weak_ptr<Device>> devices_;  // every device made here, for polling
  std::vector<Refusal> refusals_;               // in the order they came; cleared by a new enumeration
};

// Logs "GPU device error: " and the error, and sets the flag the next maintain looks at.
void report_device_error(std::atomic<bool>& flag, const DeviceError& error);

}  // namespace hal::gpu
