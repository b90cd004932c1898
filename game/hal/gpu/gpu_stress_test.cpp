/*
 * Puts two pieces of shared GPU state under contention: the dynamic buffer id source and the
 * device error flag. Each test starts its threads, joins them and then checks something that holds
 * for every interleaving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "game/hal/gpu/dynamic_buffer.h"
#include "game/hal/gpu/gpu_instance.h"

namespace hal::gpu {
namespace {

TEST(GpuStress, DynamicBufferIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      // Each thread appends to its own list, and the outer vector is sized beforehand, so the ids
      // need no lock.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(next_dynamic_buffer_id());
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  EXPECT_EQ(all.count(0), 0u);
}

// Device errors (validation messages) may arrive on any thread while the owning thread reads and clears the flag.
TEST(GpuStress, DeviceErrorsFromManyThreads) {
  // Keeps the 4 * 500 = 2000 reported errors out of the log.
  logging::Capture quiet(*logging::Filter::parse("hal::gpu=off"));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto device = Device::stand_in(required_limits());
  device->set_error_handler([flag](const DeviceError& error) { report_device_error(*flag, error); });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t)
    reporters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) device->report({DeviceError::Kind::validation, "stress"});
    });
  int seen = 0;
  for (int i = 0; i < 2000; ++i)
    if (flag->exchange(false)) ++seen;
  for (std::thread& thread : reporters) thread.join();
  // Errors may merge into one flag, but the last is either counted or still set.
  EXPECT_TRUE(seen > 0 || flag->load());
}

}  // namespace
}  // namespace hal::gpu
