/*
 * Takes over the device that GpuInstance has received and caches its queue and limits for other
 * systems. Construction needs a pending device, so it must follow a successful delivery; each
 * later delivery asks for a reset, which builds this system again around the new device.
 */
#include "game/hal/gpu/gpu_device.h"

#include <sstream>

#include "base/log.h"

namespace hal::gpu {

GpuDevice::GpuDevice(framework::ContextHandle context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(dependencies) {
  auto instance = dependencies_.get_mut<GpuInstance>();
  device_ = instance->take_pending_device();
  queue_ = device_->queue();
  limits_ = device_->limits();
  std::ostringstream thread;
  thread << "ThreadId(" << std::this_thread::get_id() << ")";
  const std::int64_t current = instance->current_adapter();
  const std::string info = current >= 0 && static_cast<std::size_t>(current) < instance->adapter_infos().size()
                               ? to_debug_string(instance->adapter_infos()[current].info)
                               : std::string("(unknown adapter)");
  logging::info("hal::gpu", "GPU loaded for {}: {}", thread.str(), info);
  logging::debug("hal::gpu", "GPU device limits: {}", to_debug_string(limits_));
}

void GpuDevice::on_device_ready(const on::DeviceReady& event) {
  // A refused request leaves nothing pending to take, so the current device stays.
  if (event.delivered) context_.request_reset<GpuDevice>();
}

}  // namespace hal::gpu
