// Giving back while the process works, the way the server runs it: threads that look when idle, a busy thread that
// answers within a budget and threads that ask (with or without giving back their own) all at once, while every one
// of them allocates, keeps some blocks and hands others to its neighbour to free. Every kept block must keep its
// contents through every give-back, and every thread that looks must answer the last ask.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/sanitizers.h"

namespace {

// A block another thread frees.
struct HandOver {
  std::mutex mutex;
  std::deque<std::unique_ptr<char[]>> blocks;
};

TEST(MemoryStress, GivingBackWhileThreadsAllocateAndFreeEachOthersBlocks) {
  static std::atomic<int> emptied{0};
  [[maybe_unused]] static const bool added = [] {
    base::add_free_memory_cache([] { ++emptied; });
    return true;
  }();
  constexpr int kThreads = 6;  // 0, 1: ask (1 gives back its own too); 2: busy; the rest look when idle
  constexpr int kRounds = base::kSanitized ? 40 : 150;  // instrumented, a round is many times slower
  std::vector<HandOver> hand_over(kThreads);
  std::atomic<int> askers_done{0};
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> kept;
      const auto check = [&] {
        for (const auto& [block, size] : kept) {
          const char value = static_cast<char>(size % 251);
          if (!std::all_of(block.get(), block.get() + size, [&](char c) { return c == value; })) ++damaged;
        }
      };
      for (int round = 0; round < kRounds; ++round) {
        // Small, medium and large blocks; one in eight kept for good, the rest freed here or by the neighbour.
        for (std::size_t i = 0; i < 96; ++i) {
          const std::size_t size = (i % 3 == 0 ? 48 : i % 3 == 1 ? 24 << 10 : 300 << 10) + (round % 7);
          auto block = std::make_unique_for_overwrite<char[]>(size);
          std::memset(block.get(), static_cast<char>(size % 251), size);
          if (i % 8 == 0 && kept.size() < 64) {
            kept.emplace_back(std::move(block), size);
          } else if (i % 2 == 0) {
            std::lock_guard lock(hand_over[(t + 1) % kThreads].mutex);
            hand_over[(t + 1) % kThreads].blocks.push_back(std::move(block));
          }
        }
        {
          std::deque<std::unique_ptr<char[]>> theirs;
          std::lock_guard lock(hand_over[t].mutex);
          theirs.swap(hand_over[t].blocks);
        }
        if (t == 0 && round % 10 == 0) base::ask_for_free_memory();
        if (t == 1 && round % 15 == 0) base::give_back_free_memory();
        if (t == 2) base::give_back_if_asked(std::chrono::microseconds(200));
        if (t >= 3) base::give_back_if_asked();
        if (round % 5 == 0) check();
      }
      if (t < 2) ++askers_done;
      if (t >= 2) {
        // Once the askers are done, one more look answers what they asked last, around what this thread keeps.
        while (askers_done < 2) std::this_thread::yield();
        base::give_back_if_asked();
      }
      check();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged, 0) << "kept blocks lost their contents";
  EXPECT_GT(emptied, 0) << "no give-back emptied the caches";
  EXPECT_GE(base::free_memory_asks(), std::uint64_t{kRounds / 10 + kRounds / 15});
}

}  // namespace
