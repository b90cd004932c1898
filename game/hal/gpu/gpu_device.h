#pragma once
// The device and queue every GPU user borrows. A delivered device resets this system (and with it every system
// that holds GPU objects, all of which depend on it), so a new device rebuilds them all.

#include <memory>

#include "framework/context.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/gpu_instance.h"

namespace hal::gpu {

class GpuDevice {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<GpuInstance>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&GpuDevice::on_device_ready); }

  GpuDevice(framework::ContextHandle context, Dependencies dependencies);

  void on_device_ready(const on::DeviceReady& event);

  Device& device() const { return *device_; }
  const std::shared_ptr<Device>& shared_device() const { return device_; }
  const Queue& queue() const { return queue_; }
  const Limits& limits() const { return limits_; }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::shared_ptr<Device> device_;
  Queue queue_;
  Limits limits_;
};

}  // namespace hal::gpu
