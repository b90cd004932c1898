#pragma once
// For tests of handing memory back (base/memory.h): the process's resident bytes, a wait for them to come down, and
// a burst of buffers written on whatever thread calls it, the kind of memory the allocator keeps with the thread that
// allocated it.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/sanitizers.h"

namespace base::testing {

// The process's resident bytes now.
inline std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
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

}  // namespace base::testing
