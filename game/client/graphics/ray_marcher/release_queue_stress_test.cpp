// Allocations released on many threads at once while the main thread drains: every handle arrives exactly once.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/ray_marcher/intersection_allocation.h"

namespace graphics::ray_marcher {
namespace {

TEST(ReleaseQueueStress, EveryReleaseArrivesOnceWhileTheOwnerDrains) {
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kPerThread = 2000;
  auto releases = std::make_shared<ReleaseQueue>();
  // Every other allocation has a second holder on the next thread: whichever lets go last sends it.
  std::vector<std::vector<SharedIntersectionAllocation>> held(kThreads);
  std::vector<std::vector<SharedIntersectionAllocation>> also_held(kThreads);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    for (std::uint32_t i = 0; i < kPerThread; ++i) {
      const hal::gpu::DynamicBufferHandle handle{1, (t * kPerThread + i) * 8192, 1};
      held[t].push_back(std::make_shared<const IntersectionAllocation>(handle, releases));
      if (i % 2 == 0) also_held[(t + 1) % kThreads].push_back(held[t].back());
    }
  }
  std::atomic<std::uint32_t> finished{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        held[t][i].reset();
        if (i < also_held[t].size()) also_held[t][i].reset();
      }
      finished.fetch_add(1);
    });
  }
  std::vector<std::uint32_t> offsets;
  while (finished.load() < kThreads) {
    for (const auto& handle : releases->drain()) offsets.push_back(handle.offset);
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& handle : releases->drain()) offsets.push_back(handle.offset);
  ASSERT_EQ(offsets.size(), kThreads * kPerThread);
  std::sort(offsets.begin(), offsets.end());
  for (std::uint32_t n = 0; n < offsets.size(); ++n) ASSERT_EQ(offsets[n], n * 8192);
}

}  // namespace
}  // namespace graphics::ray_marcher
