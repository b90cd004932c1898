#include "base/memory.h"

#include "base/memory_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

using base::testing::resident_bytes;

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
      const base::testing::Burst buffers = base::testing::make_burst(kBurst, piece);
      held = resident_bytes();
    }).join();
    ASSERT_GT(held, before + kBurst / 2) << "the burst was never resident";
    base::give_back_free_memory();
    EXPECT_LT(resident_bytes(), before + kMargin) << "resident before the burst: " << (before >> 20) << " MiB";
  }
#endif
}

// A long-lived thread that looks when idle gives back what the allocator keeps for it once the process asks, from
// whichever thread, without being asked by name; and again, not as often as it looks, while the ask is recent, for
// what is freed after it; once the ask is no longer recent, its looks give back nothing (collecting costs the thread
// its cached pages, which an idle process should not pay for over and over).
TEST(Memory, AThreadThatLooksWhenIdleGivesBackOnceTheProcessAsks) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  static std::atomic<int> given_by_looker{0};
  static thread_local bool looker = false;
  const base::FreeMemoryGiver before = base::set_free_memory_giver([] {
    if (looker) ++given_by_looker;
  });
  std::atomic<int> step{0};
  const auto wait_for_step = [&](int n) {
    while (step.load() < n) std::this_thread::yield();
  };
  // One look of the thread: when it began and ended, and whether it gave back.
  struct Look {
    Clock::time_point from, to;
    bool gave;
  };
  // The ask (the process's last) was made between these.
  Clock::time_point asked_from, asked_to;
  Look answer{};
  std::vector<Look> looks;
  std::optional<Look> after_window;
  std::thread thread([&] {
    looker = true;
    const auto look = [] {
      const int start = given_by_looker;
      Look seen{Clock::now(), {}, false};
      base::give_back_if_asked();
      seen.to = Clock::now();
      seen.gave = given_by_looker != start;
      return seen;
    };
    wait_for_step(1);
    base::give_back_if_asked();  // the first ask, and whatever was asked before this test
    step = 2;
    wait_for_step(3);
    // A fresh ask is answered at once, however recently the thread gave back.
    answer = look();
    // Looks every few milliseconds, as an idle thread does, until it gave back twice more or the ask is no longer
    // recent. What a look must do follows from when it ran, however late this thread was let run.
    int gave = 0;
    while (gave < 2 && Clock::now() < asked_from + base::kAskedGiveBackWindow) {
      looks.push_back(look());
      gave += looks.back().gave ? 1 : 0;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Once the ask is no longer recent, and its last give-back long past, only the window's end holds it back.
    Clock::time_point last_give = answer.to;
    for (const Look& seen : looks)
      if (seen.gave) last_give = seen.to;
    std::this_thread::sleep_until(std::max(asked_to + base::kAskedGiveBackWindow, last_give + base::kIdleLookPeriod) +
                                  milliseconds(1));
    after_window = look();
  });
  base::give_back_free_memory();
  step = 1;
  wait_for_step(2);
  asked_from = Clock::now();
  base::give_back_free_memory();
  asked_to = Clock::now();
  step = 3;
  thread.join();
  base::set_free_memory_giver(before);

  const auto since_ask = [&](Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - asked_from).count();
  };
  EXPECT_TRUE(answer.gave) << "the ask was not answered at the thread's next look";
  // A look that began a look period after the last give-back ended, and ended within the window, gives back; one
  // that ended within a look period of the last give-back's start does not.
  Look last = answer;
  for (const Look& seen : looks) {
    if (!seen.gave && seen.from >= last.to + base::kIdleLookPeriod &&
        seen.to <= asked_from + base::kAskedGiveBackWindow) {
      ADD_FAILURE() << "nothing given back again while the ask was recent, at a look " << since_ask(seen.from)
                    << " ms after the ask and " << since_ask(seen.from) - since_ask(last.to)
                    << " ms after the last give-back";
      break;
    }
    if (seen.gave && seen.to < last.from + base::kIdleLookPeriod) {
      ADD_FAILURE() << "given back more often than every look period, at a look " << since_ask(seen.to)
                    << " ms after the ask and " << since_ask(seen.to) - since_ask(last.from)
                    << " ms after the last give-back";
      break;
    }
    if (seen.gave) last = seen;
  }
  const auto again = std::count_if(looks.begin(), looks.end(), [](const Look& seen) { return seen.gave; });
  EXPECT_GE(again, 1) << "nothing given back again in " << looks.size() << " looks while the ask was recent";
  ASSERT_TRUE(after_window.has_value());
  EXPECT_FALSE(after_window->gave) << "still given back once the ask was no longer recent, "
                                   << since_ask(after_window->from) << " ms after it";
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
