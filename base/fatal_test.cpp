#include "base/fatal.h"

#include <cstdint>
#include <gtest/gtest.h>

#include "base/result.h"

namespace {

TEST(FatalDeathTest, LogsTheFixedTextAndAborts) {
  EXPECT_DEATH(base::fatal("Chunk was already loaded."), "Chunk was already loaded\\.");
  EXPECT_DEATH(BR_ASSERT(1 + 1 == 3, "View did not belong to this context."),
               "View did not belong to this context\\.");
}

TEST(Fatal, AllocationFailureText) {
  EXPECT_EQ(base::allocation_failure_message(0), "memory allocation of 0 bytes failed");
  EXPECT_EQ(base::allocation_failure_message(4096), "memory allocation of 4096 bytes failed");
}

#ifdef BRICKRAY_HAS_ALLOCATOR
TEST(AllocatorDeathTest, FailedAllocationStopsWithItsSize) {
  volatile std::size_t huge = SIZE_MAX / 2;
  EXPECT_DEATH(::operator delete(::operator new(huge)),
               "memory allocation of 9223372036854775807 bytes failed");
}
#endif

TEST(ResultDeathTest, ReadingTheWrongSideStops) {
  base::Result<int, int> err = base::Err(3);
  EXPECT_DEATH((void)err.value(), "Result held an error where a value was expected\\.");
  base::Result<int, int> ok = 3;
  EXPECT_DEATH((void)ok.error(), "Result held a value where an error was expected\\.");
}

}  // namespace
