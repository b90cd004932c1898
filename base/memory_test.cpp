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
#include <mutex>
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
using base::testing::resident_bytes_once_below;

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

// Threads that look when idle, each keeping a few live bytes from the middle of a burst it freed and one piece from
// the burst's end, give back all around them once the process asks: resident memory falls to near where it was.
// Neither block is freed, so the allocator hands back none of the segments they sit in; without the give-back
// releasing what is free inside those, each thread keeps two whole segments (64 MiB) resident for them. The first
// segment a thread takes and the later ones differ (only in the first would a decommit delay of 0 help), so each
// thread keeps a block in both.
TEST(Memory, ThreadsKeepingSmallBlocksGiveBackAllAroundThem) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  constexpr int kThreads = 4;
  constexpr std::size_t kBurst = std::size_t{48} << 20;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  constexpr std::size_t kMargin = std::size_t{64} << 20;
  base::give_back_free_memory();
  const std::size_t before = resident_bytes();
  std::atomic<int> freed{0};
  std::atomic<bool> look{false};
  std::atomic<bool> stop{false};
  std::atomic<int> intact{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      base::testing::Burst burst;
      std::unique_ptr<char[]> small;
      for (std::size_t i = 0; i < kBurst / kPiece; ++i) {
        burst.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
        std::memset(burst.back().get(), 1, kPiece);
        if (i == kBurst / kPiece / 2) {
          small = std::make_unique_for_overwrite<char[]>(48);
          std::memset(small.get(), 2, 48);
        }
      }
      const std::unique_ptr<char[]> late = std::move(burst.back());
      burst.clear();
      ++freed;
      // Not before the bursts were seen resident: the first look would answer the asks of earlier tests.
      while (!look) std::this_thread::yield();
      while (!stop) {
        base::give_back_if_asked();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto all = [](const char* bytes, std::size_t size, char value) {
        return std::all_of(bytes, bytes + size, [&](char c) { return c == value; });
      };
      if (all(small.get(), 48, 2) && all(late.get(), kPiece, 1)) ++intact;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (freed < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const std::size_t held = resident_bytes();
  base::ask_for_free_memory();
  look = true;
  const std::size_t resident = resident_bytes_once_below(before + kMargin, std::chrono::seconds(10));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(freed, kThreads) << "not every thread freed its burst";
  EXPECT_GT(held, before + kThreads * kBurst / 2) << "the bursts were never resident";
  EXPECT_LT(resident, before + kMargin) << "resident before the bursts: " << (before >> 20) << " MiB, with them: "
                                        << (held >> 20) << " MiB, after the give-back: " << (resident >> 20) << " MiB";
  EXPECT_EQ(intact, kThreads) << "a kept block lost its contents";
#endif
}

// The allocator gives back around live blocks of every kind: small, medium and large ones in shared segments, blocks
// with a segment of their own (over 16 MiB, or aligned past what a shared one allows), some freed by another thread
// before the give-back. Every one keeps its contents, and the thread allocates normally afterwards.
TEST(ProcessAllocator, GivingBackKeepsEveryLiveBlocksContents) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  struct Kind {
    std::size_t size;
    std::size_t alignment;  // 0: the default
  };
  const Kind kinds[] = {{48, 0},           {4000, 0},         {100 << 10, 0},   {3 << 20, 0},
                        {15 << 20, 0},     {20 << 20, 0},     {40 << 20, 0},    {64, 4 << 20},
                        {64, 64 << 20},    {(1 << 20) + 7, 1 << 20}};
  struct Live {
    void* block;
    std::size_t size;
    unsigned char value;
  };
  std::vector<Live> handed_over;  // freed here while the other thread still runs
  std::mutex mutex;
  std::string damaged;
  std::thread([&] {
    std::vector<Live> live;
    base::testing::Burst burst;
    unsigned char value = 1;
    for (int round = 0; round < 3; ++round) {
      for (const Kind& kind : kinds) {
        for (int i = 0; i < 64; ++i) burst.push_back(std::make_unique<char[]>(std::size_t{16} << 10));
        void* block = kind.alignment == 0 ? mi_malloc(kind.size) : mi_malloc_aligned(kind.size, kind.alignment);
        std::memset(block, value, kind.size);
        (round == 1 ? handed_over : live).push_back({block, kind.size, value});
        value = static_cast<unsigned char>(value % 250 + 1);
      }
    }
    burst.clear();
    std::thread([&] {
      for (const Live& block : handed_over) mi_free(block.block);
    }).join();
    base::give_back_free_memory();
    const auto check = [&] {
      for (const Live& block : live) {
        const auto* bytes = static_cast<const unsigned char*>(block.block);
        if (!std::all_of(bytes, bytes + block.size, [&](unsigned char c) { return c == block.value; })) {
          std::lock_guard lock(mutex);
          damaged += std::to_string(block.size) + " ";
        }
      }
    };
    check();
    // What was released is handed out again.
    const base::testing::Burst again = base::testing::make_burst(std::size_t{96} << 20, std::size_t{16} << 10);
    check();
    for (const Live& block : live) mi_free(block.block);
  }).join();
  EXPECT_EQ(damaged, "") << "sizes of the blocks that lost their contents";
#endif
}

// An ask alone gives back nothing on the asking thread (the server thread asks so and answers when it has time):
// a thread that looks when idle answers it and empties the caches as it gives back; a busy thread answers within
// its budget (the deadline it hands the allocator) and leaves the caches to the idle ones; a further idle thread gives
// back its own but leaves the caches, emptied once for the ask.
TEST(Memory, AnAskIsAnsweredByTheThreadsThatLookNotByTheOneThatAsks) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int> given_by_asker{0};
  static std::atomic<int> given_by_looker{0};
  static std::atomic<int> emptied{0};
  static Clock::time_point deadline_given;
  static thread_local int role = 0;  // 1: asks, 2: looks when idle, 3: busy
  [[maybe_unused]] static const bool added = [] {
    base::add_free_memory_cache([] { ++emptied; });
    return true;
  }();
  const base::FreeMemoryGiver before = base::set_free_memory_giver([](Clock::time_point deadline) {
    if (role == 1) ++given_by_asker;
    if (role == 2) ++given_by_looker;
    if (role == 3) deadline_given = deadline;
  });
  role = 1;
  const std::uint64_t asks = base::free_memory_asks();
  const int emptied_before = emptied, given_by_asker_before = given_by_asker;
  base::ask_for_free_memory();
  const int emptied_by_ask = emptied - emptied_before;
  // A thread that looks when idle: how often it gave back, and how often it emptied the caches.
  const auto look_when_idle = [](int& answered, int& emptied_by) {
    std::thread([&] {
      role = 2;
      const int start = emptied, given_before = given_by_looker;
      base::give_back_if_asked();
      answered = given_by_looker - given_before;
      emptied_by = emptied - start;
    }).join();
  };
  int answered = 0, emptied_by_answer = 0, emptied_by_busy = 0;
  look_when_idle(answered, emptied_by_answer);
  constexpr auto kBudget = std::chrono::milliseconds(7);
  Clock::time_point called, returned;
  deadline_given = {};
  std::thread([&] {
    role = 3;
    const int start = emptied;
    called = Clock::now();
    base::give_back_if_asked(kBudget);
    returned = Clock::now();
    emptied_by_busy = emptied - start;
  }).join();
  // Another thread answers the same ask: its own memory goes back, the caches were emptied for it already.
  int answered_again = 0, emptied_again = 0;
  look_when_idle(answered_again, emptied_again);
  role = 0;
  base::set_free_memory_giver(before);
  EXPECT_EQ(base::free_memory_asks(), asks + 1);
  EXPECT_EQ(given_by_asker, given_by_asker_before) << "the asking thread gave back";
  EXPECT_EQ(emptied_by_ask, 0) << "the ask emptied the caches itself";
  EXPECT_EQ(answered, 1) << "the looking thread did not answer";
  EXPECT_EQ(emptied_by_answer, 1) << "the answer did not empty the caches";
  EXPECT_GE(deadline_given, called + kBudget) << "the busy thread did not answer, or gave back within less time";
  EXPECT_LE(deadline_given, returned + kBudget) << "the busy thread gave back within more than its budget";
  EXPECT_EQ(emptied_by_busy, 0) << "the busy thread emptied the caches";
  EXPECT_EQ(answered_again, 1) << "a second looking thread did not answer";
  EXPECT_EQ(emptied_again, 0) << "the caches were emptied twice for one ask";
}

// A give-back within a budget (the server thread's, in what is left of a tick) stops releasing once the budget is
// spent, after the segment it was at, and the next one goes on from there: with no time at all, one segment at a time
// until everything is given back. The thread keeps one piece in every 16 MiB of a burst it freed, so that every
// segment it took holds a live block and only the release of what is free inside them gives anything back.
TEST(ProcessAllocator, AGiveBackWithinABudgetGoesOnWhereTheLastStopped) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  constexpr std::size_t kSegment = std::size_t{32} << 20;
  constexpr std::size_t kBurst = 4 * kSegment;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  std::size_t before = 0, held = 0, after_one = 0, after_all = 0;
  base::give_back_free_memory();  // what earlier tests left to be reused
  std::thread([&] {
    before = resident_bytes();
    base::testing::Burst burst = base::testing::make_burst(kBurst, kPiece);
    base::testing::Burst kept;
    for (std::size_t i = 0; i < burst.size(); i += kSegment / 2 / kPiece) kept.push_back(std::move(burst[i]));
    burst.clear();
    held = resident_bytes();
    const auto give_back_with_no_time = [] {
      base::ask_for_free_memory();
      base::give_back_if_asked(std::chrono::nanoseconds(0));
    };
    give_back_with_no_time();
    after_one = resident_bytes();
    for (int i = 0; i < 8; ++i) give_back_with_no_time();
    after_all = resident_bytes();
  }).join();
  ASSERT_GT(held, before + kBurst * 3 / 4) << "the burst was never resident";
  EXPECT_GT(after_one + kSegment * 3 / 2, held) << "more than one segment was given back with no time left";
  EXPECT_LT(after_all, before + kSegment / 2) << "resident before the burst: " << (before >> 20) << " MiB, with it: "
                                              << (held >> 20) << " MiB, after one give-back: " << (after_one >> 20)
                                              << " MiB, after nine: " << (after_all >> 20) << " MiB";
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
  const base::FreeMemoryGiver before = base::set_free_memory_giver([](std::chrono::steady_clock::time_point) {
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
