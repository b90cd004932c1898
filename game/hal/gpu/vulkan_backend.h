#pragma once
// The Vulkan backend: one instance, its physical devices as adapters, devices with the features the renderer
// relies on (robust buffer and image access, timeline semaphores, synchronisation 2) and one queue.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "game/hal/gpu/backend.h"

namespace hal::gpu {

struct VulkanOptions {
  // Extensions for presenting to windows (what the window shell reports); none for a headless instance.
  std::vector<std::string> surface_extensions;
  // The Khronos validation layer with synchronisation validation.
  bool validation = false;
  // Sees every message before the instance's handler does (tests fail on any).
  MessageHandler observer;
};

// The surface extensions the window shell needs when its video part is up, else none.
std::vector<std::string> window_surface_extensions();

// With no Vulkan driver installed the error says so and what to install, before the failed call's result.
base::Result<std::unique_ptr<Backend>, std::string> create_vulkan_backend(VulkanOptions options);

}  // namespace hal::gpu
