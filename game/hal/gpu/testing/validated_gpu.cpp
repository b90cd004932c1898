#include "game/hal/gpu/testing/validated_gpu.h"

#include <dlfcn.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fatal.h"

namespace hal::gpu::testing {

void use_lavapipe() {
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  // The implicit device-selection layer reorders devices and has nothing to choose from here.
  setenv("NODEVICE_SELECT", "1", 1);
}

void MessageLog::add(MessageSeverity, std::string_view text) {
  std::lock_guard lock(mutex_);
  messages_.emplace_back(text);
}

std::vector<std::string> MessageLog::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

MessageHandler MessageLog::handler() {
  return [this](MessageSeverity severity, std::string_view text) { add(severity, text); };
}

VulkanOptions validated_options(const std::shared_ptr<MessageLog>& log, std::vector<std::string> surface_extensions) {
  use_lavapipe();
  // The loader unloads the layer with its instance, and what the layer still holds at exit would be reported by the
  // leak checker under no library's name. Kept mapped, the layer names its own allocations, and the sanitizer
  // stage's suppressions can tell them from ours.
  static void* const layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
  (void)layer;
  // The same for the CPU driver, which keeps a few small strings it allocated through the default allocation
  // callbacks past the end of its device.
  static void* const driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  (void)driver;
  VulkanOptions options;
  options.surface_extensions = std::move(surface_extensions);
  options.validation = true;
  options.observer = [log](MessageSeverity severity, std::string_view text) { log->add(severity, text); };
  return options;
}

ValidatedGpu::ValidatedGpu() : log_(std::make_shared<MessageLog>()) {
  auto backend = create_vulkan_backend(validated_options(log_));
  if (!backend) base::fatal("Test GPU: " + backend.error());
  backend_ = std::move(backend).value();
  auto adapters = backend_->enumerate_adapters();
  BR_ASSERT(!adapters.empty(), "Test GPU: lavapipe reports no adapter.");
  auto device = adapters.front()->create_device();
  if (!device) base::fatal("Test GPU: " + to_debug_string(device.error()));
  device_ = std::move(device).value();
}

ValidatedGpu::~ValidatedGpu() {
  if (device_) {
    EXPECT_TRUE(device_->wait_idle(std::chrono::seconds(30))) << "the GPU did not go idle";
    device_.reset();
  }
  backend_.reset();
  for (const std::string& message : log_->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
}

}  // namespace hal::gpu::testing
