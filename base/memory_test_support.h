#pragma once
// For tests of handing memory back (base/memory.h): the process's resident bytes, the pages of a range backed by
// memory, a wait for them to come down, a burst of buffers written on whatever thread calls it (the kind of memory the
// allocator keeps with the thread that allocated it), and the check that a burst built on another thread comes back.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory.h"
#include "base/sanitizers.h"

namespace base::testing {

using base::resident_bytes;

inline std::size_t page_bytes() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// How many of the pages from the one holding `data` to the one holding its last byte are backed by memory now (a
// range need not start or end on a page); ~0 when the range is not mapped.
inline std::size_t resident_pages(const void* data, std::size_t bytes) {
  const std::uintptr_t page = page_bytes();
  const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) / page * page;
  if (high <= low) return 0;
  std::vector<unsigned char> present((high - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, present.data()) != 0) return ~std::size_t{0};
  return static_cast<std::size_t>(std::count_if(present.begin(), present.end(), [](unsigned char c) { return c & 1; }));
}

// The resident bytes once they are below `limit`, or at the end of `within` (stretched in sanitized builds) if they
// never come down: other threads give back in their own time.
inline std::size_t resident_bytes_once_below(std::size_t limit, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within * kTimeScale;
  std::size_t resident = resident_bytes();
  while (resident >= limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resident = resident_bytes();
  }
  return resident;
}

using Burst = std::vector<std::unique_ptr<char[]>>;

// `bytes` in buffers of `piece` bytes, each written once.
inline Burst make_burst(std::size_t bytes, std::size_t piece) {
  Burst buffers;
  for (std::size_t i = 0; i < bytes / piece; ++i) {
    buffers.push_back(std::make_unique_for_overwrite<char[]>(piece));
    std::memset(buffers.back().get(), 1, piece);
  }
  return buffers;
}

// A burst that `build` makes on the thread under test (a worker's, a send thread's) and hands over, freed here: once
// the process asks for its free memory back, that thread's idle looks give it back without being asked by name.
// The margin is wide; without the thread's give-back the whole burst stays resident.
template <class Build>
void expect_burst_built_elsewhere_given_back(Build&& build) {
  constexpr std::size_t kBurst = std::size_t{256} << 20;
  constexpr std::size_t kMargin = std::size_t{64} << 20;
  const std::size_t before = resident_bytes();
  Burst burst = build(kBurst, std::size_t{64} << 10);
  ASSERT_GT(resident_bytes(), before + kBurst / 2) << "the burst was never resident";
  burst.clear();
  give_back_free_memory();
  EXPECT_LT(resident_bytes_once_below(before + kMargin, std::chrono::seconds(5)), before + kMargin)
      << "resident before the burst: " << (before >> 20) << " MiB";
}

}  // namespace base::testing
