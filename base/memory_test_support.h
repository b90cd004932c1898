#pragma once
// For tests of handing memory back (base/memory.h): the process's resident bytes, and a burst of buffers written on
// whatever thread calls it, the kind of memory the allocator keeps with the thread that allocated it.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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
