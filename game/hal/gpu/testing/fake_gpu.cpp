#include "game/hal/gpu/testing/fake_gpu.h"

#include "base/fatal.h"

namespace hal::gpu::testing {

Limits fake_limits() {
  Limits limits = required_limits();
  // 128 MiB for a storage binding and 1 GiB for a buffer.
  limits.max_storage_buffer_binding_size = 1u << 27;
  limits.max_buffer_size = 1u << 30;
  return limits;
}

FakeAdapter::FakeAdapter(std::string name, std::uint32_t device, DeviceType type) {
  info_.name = std::move(name);
  info_.device = device;
  info_.device_type = type;
}

base::Result<std::shared_ptr<Device>, DeviceError> FakeAdapter::create_device() {
  // Counted before the refusal is looked at, so refused requests show up in the total too.
  ++requests;
  if (!refusal.empty()) return base::Err(DeviceError{DeviceError::Kind::request_failed, refusal});
  last_device = Device::stand_in(fake_limits());
  return last_device;
}

FakeSwapchain::FakeSwapchain(std::shared_ptr<SwapchainScript> script) : script_(std::move(script)) {
  ++script_->swapchains_made;
}

VkResult FakeSwapchain::configure(const SwapchainConfig& config) {
  BR_ASSERT(!held_, "Test: a fake swapchain was configured while a frame was held.");
  script_->configurations.push_back(config);
  configured_ = true;
  extent_ = {config.width, config.height};
  return VK_SUCCESS;
}

VkResult FakeSwapchain::acquire() {
  BR_ASSERT(configured_ && !held_, "Test: a fake swapchain acquired unconfigured or twice.");
  ++script_->acquisitions;
  VkResult result = VK_SUCCESS;
  // Results are used up in order. With one out-of-date result queued, the first acquire fails and
  // holds nothing, and the second succeeds.
  if (!script_->acquire_results.empty()) {
    result = script_->acquire_results.front();
    script_->acquire_results.pop_front();
  }
  held_ = result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR;
  return result;
}

VkResult FakeSwapchain::present() {
  BR_ASSERT(held_, "Test: a fake swapchain presented with no frame held.");
  // The frame is released even when the scripted result is an error, as with the Vulkan swapchain.
  held_ = false;
  ++script_->presented;
  return script_->present_result;
}

GpuBackendSource::Factory FakeBackend::factory(std::vector<std::shared_ptr<FakeAdapter>> adapters,
                                               std::shared_ptr<SwapchainScript> script) {
  if (script == nullptr) script = std::make_shared<SwapchainScript>();
  // The factory keeps its own references and copies them into each backend, so it can be called
  // repeatedly.
  return [adapters = std::move(adapters), script = std::move(script)] {
    return std::unique_ptr<Backend>(std::make_unique<FakeBackend>(adapters, script));
  };
}

std::vector<std::shared_ptr<Adapter>> FakeBackend::enumerate_adapters() {
  return {adapters_.begin(), adapters_.end()};
}

base::Result<std::shared_ptr<Surface>, std::string> FakeBackend::create_surface(SDL_Window*) {
  // Null handles make the surface's destructor skip the Vulkan call.
  return std::make_shared<Surface>(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

std::unique_ptr<Swapchain> FakeBackend::create_swapchain(std::shared_ptr<Surface>, std::shared_ptr<Device>) {
  return std::make_unique<FakeSwapchain>(script_);
}

int requests_of(const std::vector<std::shared_ptr<FakeAdapter>>& adapters) {
  int total = 0;
  for (const auto& adapter : adapters) total += adapter->requests;
  return total;
}

}  // namespace hal::gpu::testing
