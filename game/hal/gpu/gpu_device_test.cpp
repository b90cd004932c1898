/*
 * Drives the whole start-up on a software Vulkan device: the backend factory, adapter enumeration,
 * device request and GpuDevice, then a write that is read back. The steps are installed one at a
 * time because each needs what the previous one left behind.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/testing/validated_gpu.h"

namespace hal::gpu {
namespace {

TEST(GpuDevice, ArrivesOnLavapipeThroughPolledRequests) {
  auto log = std::make_shared<testing::MessageLog>();
  {
    framework::Context context;
    context.flush(framework::InstallSystem::of<GpuBackendSource>());
    // Must be set before GpuInstance is installed, whose constructor calls the factory.
    context.get_mut<GpuBackendSource>()->set_factory([log] {
      auto backend = create_vulkan_backend(testing::validated_options(log));
      if (!backend) base::fatal(backend.error());
      return std::move(backend).value();
    });
    context.flush(framework::InstallSystem::of<GpuInstance>());
    int polls = 0;
    while (!context.get_mut<GpuAdapterList>()->poll()) {
      context.run();
      // Bounds the loop, so a request that never completes fails the test instead of hanging it.
      ASSERT_LT(++polls, 5);
    }
    EXPECT_EQ(polls, 2);  // the enumeration, then the device request
    // Starts before the install because GpuDevice logs from its constructor.
    logging::Capture capture;
    context.flush(framework::InstallSystem::of<GpuDevice>());
    EXPECT_TRUE(capture.contains("GPU loaded for ThreadId("));
    EXPECT_TRUE(capture.contains("device_type: Cpu"));
    {
      auto gpu = context.get<GpuDevice>();
      EXPECT_EQ(first_unmet_limit(gpu->limits()), std::nullopt);
      Buffer buffer = gpu->device().create_buffer("Probe", 64, kUsageStorage);
      const std::vector<std::byte> bytes(64, std::byte{42});
      gpu->queue().write_buffer(buffer, 0, bytes);
      EXPECT_EQ(gpu->device().read_buffer(buffer, 0, 64).value(), bytes);
    }
    context.get_mut<GpuInstance>()->maintain();
    EXPECT_FALSE(context.get<GpuInstance>()->device_error());
  }
  // Read after the context is gone, so messages raised during teardown are included.
  for (const std::string& message : log->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
}

}  // namespace
}  // namespace hal::gpu
