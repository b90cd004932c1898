#include "game/network/tcp/send_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "base/memory.h"
#include "base/memory_test_support.h"

namespace network::tcp {
namespace {

// Buffers a job built on a send thread and the server thread freed (a dropped peer's frames) stay with the send
// thread in the allocator until that thread collects: once the process asks for its free memory back, from any
// thread, the idle send thread gives them back without being asked by name. The margin is wide; without the send
// thread's give-back the whole burst stays resident.
TEST(SendThreads, ABurstBuiltOnASendThreadIsGivenBackOnceTheProcessAsks) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  constexpr std::size_t kBurst = std::size_t{256} << 20;
  constexpr std::size_t kMargin = std::size_t{64} << 20;
  SendThreads threads(1);
  const std::size_t before = base::testing::resident_bytes();
  base::testing::Burst burst;
  threads.post([&] { burst = base::testing::make_burst(kBurst, std::size_t{64} << 10); });
  threads.wait_idle();
  ASSERT_GT(base::testing::resident_bytes(), before + kBurst / 2) << "the burst was never resident";
  burst.clear();
  base::give_back_free_memory();
  EXPECT_LT(base::testing::resident_bytes_once_below(before + kMargin, std::chrono::seconds(5)), before + kMargin)
      << "resident before the burst: " << (before >> 20) << " MiB";
#endif
}

}  // namespace
}  // namespace network::tcp
