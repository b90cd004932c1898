// What touching fresh memory costs: a burst of buffers written once and freed, as a peer's answers or a tree's
// growth are. After a give-back the next burst meets memory the system must fault in again; without one it reuses
// what the allocator kept.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "base/memory.h"

namespace {

constexpr std::size_t kBurst = std::size_t{256} << 20;

// Arguments: the size of each piece in KiB; 1 to give back what was freed after each burst.
void BM_Burst(benchmark::State& state) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0)) << 10;
  const bool give_back = state.range(1) != 0;
  std::vector<std::unique_ptr<char[]>> buffers;
  buffers.reserve(kBurst / piece);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst / piece; ++i) {
      buffers.push_back(std::make_unique_for_overwrite<char[]>(piece));
      std::memset(buffers.back().get(), 1, piece);
    }
    benchmark::ClobberMemory();
    buffers.clear();
    if (give_back) {
      state.PauseTiming();
      base::give_back_free_memory();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_Burst)
    ->ArgNames({"piece_kib", "give_back"})
    ->ArgsProduct({{64, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
