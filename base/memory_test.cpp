#include "base/memory.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#ifdef BRICKRAY_HAS_ALLOCATOR
#include <mimalloc.h>
#endif

namespace {

// The process's resident bytes now.
[[maybe_unused]] std::size_t resident_bytes() {  // unused where the build has no process allocator
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// A burst of buffers written on another thread and freed there (a dropped peer's), then given back from this one:
// the process's resident memory comes back near where it was. The margin is wide; without the give-back reaching
// that memory it stays a whole burst above.
TEST(Memory, BurstFreedOnAnotherThreadIsGivenBack) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  constexpr std::size_t kBurst = std::size_t{256} << 20;
  constexpr std::size_t kMargin = std::size_t{64} << 20;
  for (const std::size_t piece : {std::size_t{64} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    const std::size_t before = resident_bytes();
    std::size_t held = 0;
    std::thread([&] {
      std::vector<std::unique_ptr<char[]>> buffers;
      for (std::size_t i = 0; i < kBurst / piece; ++i) {
        buffers.push_back(std::make_unique_for_overwrite<char[]>(piece));
        std::memset(buffers.back().get(), 1, piece);
      }
      held = resident_bytes();
    }).join();
    ASSERT_GT(held, before + kBurst / 2) << "the burst was never resident";
    base::give_back_free_memory();
    EXPECT_LT(resident_bytes(), before + kMargin) << "resident before the burst: " << (before >> 20) << " MiB";
  }
#endif
}

// Every cache of freed memory that was added is emptied, once, when the process gives its free memory back. The
// caches are added once per process, as a cache does (a repeated run of the test adds no more).
TEST(Memory, GivingBackEmptiesEveryAddedCache) {
  static int emptied[2] = {0, 0};
  [[maybe_unused]] static const bool added = [] {
    base::add_free_memory_cache([] { ++emptied[0]; });
    base::add_free_memory_cache([] { ++emptied[1]; });
    return true;
  }();
  const int before[2] = {emptied[0], emptied[1]};
  base::give_back_free_memory();
  EXPECT_EQ(emptied[0], before[0] + 1);
  EXPECT_EQ(emptied[1], before[1] + 1);
}

// The allocator is configured before the C library sets up its environment; what a user sets in the environment
// must still win over the program's own choice. Each case runs a fresh copy of this program (the "threadsafe" style
// starts the test binary anew rather than forking), with the variable set or left out.
TEST(ProcessAllocator, TheUsersEnvironmentWinsOverTheProgramsChoice) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* variable;
    std::optional<std::string> value;  // left out of the environment when empty
    mi_option_t option;
    long expected;
  };
  const Case cases[] = {
      {"MIMALLOC_LARGE_OS_PAGES", std::nullopt, mi_option_large_os_pages, 1},  // the program's choice
      {"MIMALLOC_LARGE_OS_PAGES", "0", mi_option_large_os_pages, 0},
      {"mimalloc_large_os_pages", "0", mi_option_large_os_pages, 0},  // the allocator reads names in any case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    const char* before = std::getenv(c.variable);
    const std::optional<std::string> saved = before == nullptr ? std::nullopt : std::optional<std::string>(before);
    if (c.value) ::setenv(c.variable, c.value->c_str(), 1);
    else ::unsetenv(c.variable);
    EXPECT_EXIT(std::_Exit(mi_option_get(c.option) == c.expected ? 0 : 1), testing::ExitedWithCode(0), "");
    if (saved) ::setenv(c.variable, saved->c_str(), 1);
    else ::unsetenv(c.variable);
  }
#endif
}

}  // namespace
