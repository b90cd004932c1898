/*
 * Gives device types an order and a name, formats adapter and error records as text, and supplies
 * the backend's swapchain creation, which goes to the Vulkan implementation. Apart from that last
 * step the functions depend only on their arguments.
 */
#include "game/hal/gpu/backend.h"

#include <fmt/format.h>

#include "game/hal/gpu/swapchain.h"

namespace hal::gpu {

// The ranks run from 0 for a discrete GPU to 4 for a CPU device, with the unspecific type at 3, so
// a software device sorts last.
int device_type_rank(DeviceType type) {
  switch (type) {
    case DeviceType::discrete_gpu:
      return 0;
    case DeviceType::integrated_gpu:
      return 1;
    case DeviceType::virtual_gpu:
      return 2;
    case DeviceType::other:
      return 3;
    case DeviceType::cpu:
      return 4;
  }
  // Reached only by a value outside the named enumerators, which then ranks like
  // DeviceType::other.
  return 3;
}

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::discrete_gpu:
      return "DiscreteGpu";
    case DeviceType::integrated_gpu:
      return "IntegratedGpu";
    case DeviceType::virtual_gpu:
      return "VirtualGpu";
    case DeviceType::cpu:
      return "Cpu";
    case DeviceType::other:
      // Leaves the switch for the shared return below, so that a value outside the enumerators
      // gets the same name.
      break;
  }
  return "Other";
}

std::string to_debug_string(const AdapterInfo& info) {
  // Doubled braces are fmt's way of printing a single one.
  return fmt::format(
      "AdapterInfo {{ name: \"{}\", vendor: {}, device: {}, device_type: {}, driver: \"{}\", driver_info: \"{}\", "
      "backend: {} }}",
      info.name, info.vendor, info.device, device_type_name(info.device_type), info.driver, info.driver_info,
      info.backend);
}

std::string display(const DeviceError& error) { return error.message; }

std::string to_debug_string(const DeviceError& error) {
  // Indexed by the numeric value of the error kind, so the names must stay in the order of that
  // enum, and a new kind needs an entry here.
  static constexpr std::string_view kinds[] = {"Lost", "OutOfMemory", "Validation", "RequestFailed"};
  return fmt::format("DeviceError {{ kind: {}, message: \"{}\" }}", kinds[static_cast<int>(error.kind)],
                     error.message);
}

std::unique_ptr<Swapchain> Backend::create_swapchain(std::shared_ptr<Surface> surface,
                                                     std::shared_ptr<Device> device) {
  // Both shared pointers are moved on, so this function keeps no hold on the surface or the
  // device.
  return create_vulkan_swapchain(std::move(surface), std::move(device));
}

}  // namespace hal::gpu
