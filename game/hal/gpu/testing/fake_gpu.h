#pragma once
// Adapters, a backend and swapchains with no GPU behind them, for driving GpuInstance, the event loop and the
// window surface through their choices and failure paths: an adapter makes stand-in devices or refuses with a
// reason; a swapchain reports the results a test scripts and records what it was asked.
//
//   auto adapter = std::make_shared<FakeAdapter>("discrete", 1, DeviceType::discrete_gpu);
//   adapter->refusal = "The adapter lacks Vulkan 1.3.";
//   context.get_mut<GpuBackendSource>()->set_factory(FakeBackend::factory({adapter, ...}, script));

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "game/hal/gpu/backend.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/gpu/swapchain.h"

namespace hal::gpu::testing {

// The limits every fake adapter reports (the required ones, with small buffers).
Limits fake_limits();

class FakeAdapter final : public Adapter {
 public:
  FakeAdapter(std::string name, std::uint32_t device, DeviceType type);
  AdapterInfo info() const override { return info_; }
  Limits limits() const override { return fake_limits(); }
  bool can_present(const Surface&) const override { return presents; }
  base::Result<std::shared_ptr<Device>, DeviceError> create_device() override;

  bool presents = true;
  std::string refusal;  // when not empty, every device request is refused with this reason
  int requests = 0;
  std::shared_ptr<Device> last_device;

 private:
  AdapterInfo info_;
};

// What fake swapchains report, and what they were asked, shared by every swapchain made from it.
struct SwapchainScript {
  SurfaceCapabilities capabilities{{VK_FORMAT_B8G8R8A8_SRGB},
                                   {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_FIFO_KHR}};
  std::deque<VkResult> acquire_results;  // taken one per acquisition; VK_SUCCESS when empty
  VkResult present_result = VK_SUCCESS;

  int swapchains_made = 0;
  std::vector<SwapchainConfig> configurations;
  int acquisitions = 0;
  int presented = 0;
};

class FakeSwapchain final : public Swapchain {
 public:
  explicit FakeSwapchain(std::shared_ptr<SwapchainScript> script);
  SurfaceCapabilities capabilities() override { return script_->capabilities; }
  VkResult configure(const SwapchainConfig& config) override;
  bool configured() const override { return configured_; }
  VkExtent2D extent() const override { return extent_; }
  VkResult acquire() override;
  bool has_frame() const override { return held_; }
  VkImageView frame_view() const override { return VK_NULL_HANDLE; }
  VkImage frame_image() const override { return VK_NULL_HANDLE; }
  void submit(std::vector<CommandBuffer>) override {}
  VkResult present() override;

 private:
  std::shared_ptr<SwapchainScript> script_;
  bool configured_ = false;
  bool held_ = false;
  VkExtent2D extent_{0, 0};
};

class FakeBackend final : public Backend {
 public:
  FakeBackend(std::vector<std::shared_ptr<FakeAdapter>> adapters, std::shared_ptr<SwapchainScript> script)
      : adapters_(std::move(adapters)), script_(std::move(script)) {}
  // A GpuBackendSource factory making this backend.
  static GpuBackendSource::Factory factory(std::vector<std::shared_ptr<FakeAdapter>> adapters,
                                           std::shared_ptr<SwapchainScript> script = nullptr);

  std::vector<std::shared_ptr<Adapter>> enumerate_adapters() override;
  // A surface with no window behind it.
  base::Result<std::shared_ptr<Surface>, std::string> create_surface(SDL_Window*) override;
  void set_message_handler(MessageHandler) override {}
  std::unique_ptr<Swapchain> create_swapchain(std::shared_ptr<Surface>, std::shared_ptr<Device>) override;

 private:
  std::vector<std::shared_ptr<FakeAdapter>> adapters_;
  std::shared_ptr<SwapchainScript> script_;
};

// Device requests every fake adapter has had.
int requests_of(const std::vector<std::shared_ptr<FakeAdapter>>& adapters);

}  // namespace hal::gpu::testing
