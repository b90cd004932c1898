#pragma once
// Reference figures for benchmarks whose cost is mostly memory, registered beside the figure they frame so that both
// come from the same run on the same machine: a memcpy of the same number of bytes
//   - into fresh memory (pages mapped for the copy and touched for the first time, 4 KiB each, as the system gives
//     them without help),
//   - into fresh memory asking for huge pages (what the process allocator's large pages can reach),
//   - into warm memory (pages already mapped: the machine's copy bandwidth).
// A figure near the first means its time goes to first touches; near the last, to the copy itself.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace voxel::testkit {

namespace detail {

enum class Destination { fresh, fresh_huge, warm };

inline void memcpy_into(benchmark::State& state, Destination kind, const std::function<std::size_t()>& bytes_of) {
  const std::size_t bytes = bytes_of();
  const std::vector<std::byte> source(bytes, std::byte{0x5A});
  std::vector<std::byte> warm(kind == Destination::warm ? bytes : 0, std::byte{0});
  for (auto _ : state) {
    void* destination = warm.data();
    if (kind != Destination::warm) {
      // Straight from the system, not the allocator: a block the allocator recycles would be warm after one pass.
      destination = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (destination == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
      }
      if (kind == Destination::fresh_huge) (void)madvise(destination, bytes, MADV_HUGEPAGE);
    }
    std::memcpy(destination, source.data(), bytes);
    benchmark::DoNotOptimize(destination);
    benchmark::ClobberMemory();
    if (kind != Destination::warm) munmap(destination, bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

}  // namespace detail

// Registers BM_MemcpyFresh/<name>, BM_MemcpyFreshHuge/<name> and BM_MemcpyWarm/<name>, each copying bytes_of()
// bytes (asked once, when the benchmark runs). Returns a value to initialise a namespace-scope constant with.
inline int register_memcpy_references(const std::string& name, std::function<std::size_t()> bytes_of) {
  const struct {
    const char* prefix;
    detail::Destination kind;
  } kinds[] = {{"BM_MemcpyFresh/", detail::Destination::fresh},
               {"BM_MemcpyFreshHuge/", detail::Destination::fresh_huge},
               {"BM_MemcpyWarm/", detail::Destination::warm}};
  for (const auto& k : kinds) {
    benchmark::RegisterBenchmark((k.prefix + name).c_str(),
                                 [kind = k.kind, bytes_of](benchmark::State& state) {
                                   detail::memcpy_into(state, kind, bytes_of);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}

}  // namespace voxel::testkit
