#include "game/network/tcp/send_threads.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "base/memory_test_support.h"

namespace network::tcp {
namespace {

// Buffers a job built on a send thread and the server thread freed (a dropped peer's frames) stay with the send
// thread in the allocator until that thread collects: the idle send thread gives them back once the process asks.
TEST(SendThreads, ABurstBuiltOnASendThreadIsGivenBackOnceTheProcessAsks) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  SendThreads threads(1);
  base::testing::expect_burst_built_elsewhere_given_back([&](std::size_t bytes, std::size_t piece) {
    base::testing::Burst burst;
    threads.post([&] { burst = base::testing::make_burst(bytes, piece); });
    threads.wait_idle();
    return burst;
  });
#endif
}

}  // namespace
}  // namespace network::tcp
