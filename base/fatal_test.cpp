#include "base/fatal.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifdef BRICKRAY_HAS_ALLOCATOR
#include <mimalloc.h>
#endif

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
// Large OS pages are asked for at start-up unless the environment says otherwise; they are harmless without huge
// pages (the whole test run works the same on a kernel that has none).
TEST(Allocator, LargeOsPagesAreOnAtStartUp) {
  if (std::getenv("MIMALLOC_LARGE_OS_PAGES") != nullptr) GTEST_SKIP() << "set in the environment";
  EXPECT_TRUE(mi_option_is_enabled(mi_option_large_os_pages));
}

TEST(AllocatorDeathTest, FailedAllocationStopsWithItsSize) {
  volatile std::size_t huge = SIZE_MAX / 2;
  EXPECT_DEATH(::operator delete(::operator new(huge)),
               "memory allocation of 9223372036854775807 bytes failed");
}

// Address space a little above what the process maps now, so that even small allocations soon fail.
void limit_address_space_to_current_plus(std::size_t extra) {
  std::size_t pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + extra;
  const rlimit rl{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
}

// Running out of memory for good: the stop itself must not need memory, or it recurses until the stack overflows
// (a SIGSEGV with nothing written).
TEST(AllocatorDeathTest, ExhaustedAddressSpaceStopsWithTheMessageAndAborts) {
  EXPECT_EXIT(
      {
        std::vector<void*> blocks;
        blocks.reserve(1u << 20);
        limit_address_space_to_current_plus(8u << 20);
        for (;;) {
          blocks.push_back(::operator new(48));
          if (blocks.size() == blocks.capacity()) blocks.clear();  // keeps the memory, not the pointers
        }
      },
      testing::KilledBySignal(SIGABRT), "error fatal: memory allocation of [0-9]+ bytes failed");
}
#endif

TEST(ResultDeathTest, ReadingTheWrongSideStops) {
  base::Result<int, int> err = base::Err(3);
  EXPECT_DEATH((void)err.value(), "Result held an error where a value was expected\\.");
  base::Result<int, int> ok = 3;
  EXPECT_DEATH((void)ok.error(), "Result held a value where an error was expected\\.");
}

}  // namespace
