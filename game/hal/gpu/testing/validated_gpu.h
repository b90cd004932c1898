#pragma once
// GPU tests run on Mesa's CPU driver with the validation layer and synchronisation validation on; any message of
// the layer fails the test.
//
//   TEST(Something, Works) {
//     hal::gpu::testing::ValidatedGpu gpu;   // instance, adapter and device on lavapipe
//     auto buffer = gpu.device().create_buffer("Test", 256, hal::gpu::kUsageStorage);
//     ...
//   }                                        // fails the test when the layer said anything

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/hal/gpu/backend.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/vulkan_backend.h"

namespace hal::gpu::testing {

// Points the Vulkan loader at lavapipe only (before the first instance of the process).
void use_lavapipe();

// Collects the messages of the validation layer from any thread.
class MessageLog {
 public:
  void add(MessageSeverity severity, std::string_view text);
  std::vector<std::string> messages() const;
  MessageHandler handler();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Options for a validated lavapipe backend whose messages go to `log`.
VulkanOptions validated_options(const std::shared_ptr<MessageLog>& log,
                                std::vector<std::string> surface_extensions = {});

class ValidatedGpu {
 public:
  ValidatedGpu();
  ~ValidatedGpu();  // adds a test failure per message of the layer
  ValidatedGpu(const ValidatedGpu&) = delete;
  ValidatedGpu& operator=(const ValidatedGpu&) = delete;

  Backend& backend() { return *backend_; }
  Device& device() { return *device_; }
  const std::shared_ptr<Device>& shared_device() { return device_; }
  Queue queue() { return device_->queue(); }
  const std::shared_ptr<MessageLog>& log() const { return log_; }

 private:
  std::shared_ptr<MessageLog> log_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<Device> device_;
};

}  // namespace hal::gpu::testing
