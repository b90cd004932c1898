// What touching fresh memory costs: a burst of buffers written once and freed, as a peer's answers or a tree's
// growth are. After a give-back the next burst meets memory the system must fault in again; without one it reuses
// what the allocator kept. And what a give-back leaves resident, and costs, on threads that keep a few live blocks
// among what they freed, or much. And what a small block costs through each of the process's entry points.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/memory.h"

#ifdef BRICKRAY_HAS_ALLOCATOR
#include <mimalloc.h>
#endif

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

// Small blocks as most of the program's are: a batch allocated, written to and freed, through each entry point of
// the process. Arguments: the entry point (0 operator new, 1 malloc, 2 operator new with an alignment, 3
// posix_memalign), the size, and the alignment asked for (the aligned entry points only).
void BM_SmallBlocks(benchmark::State& state) {
  const int entry = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const auto alignment = static_cast<std::size_t>(state.range(2));
  constexpr int kBatch = 1024;
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& block : blocks) {
      switch (entry) {
        case 0: block = ::operator new(size); break;
        case 1: block = std::malloc(size); break;
        case 2: block = ::operator new(size, std::align_val_t{alignment}); break;
        default:
          if (posix_memalign(&block, alignment, size) != 0) block = nullptr;
      }
      *static_cast<char*>(block) = 1;
    }
    benchmark::ClobberMemory();
    for (void* block : blocks) {
      switch (entry) {
        case 0: ::operator delete(block, size); break;
        case 2: ::operator delete(block, size, std::align_val_t{alignment}); break;
        default: std::free(block);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SmallBlocks)
    ->ArgNames({"entry", "size", "align"})
    ->Args({0, 48, 0})
    ->Args({0, 256, 0})
    ->Args({1, 48, 0})
    ->Args({1, 256, 0})
    ->Args({2, 64, 64})
    ->Args({2, 256, 64})
    ->Args({2, 256, 256})
    ->Args({3, 64, 64})
    ->Args({3, 512, 512});

#ifdef BRICKRAY_HAS_ALLOCATOR

using base::resident_bytes;
using Clock = std::chrono::steady_clock;

// Threads that each build a 40 MiB burst in 64 KiB pieces, keep two small blocks allocated amid and after it, free
// the rest, and give back all at once as asked idle threads do. The time is that of the slowest; resident_mib is what stays above the resident memory
// before the bursts, held_mib what was resident before the give-back. Arguments: the threads; 0 for the allocator's
// collect alone (what a give-back did before it released the free parts of segments that hold a live block), 1 for
// the give-back.
void BM_GiveBackAroundKeptBlocks(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool whole = state.range(1) != 0;
  constexpr std::size_t kThreadBurst = std::size_t{40} << 20;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  double resident_sum = 0, held_sum = 0;
  for (auto _ : state) {
    base::give_back_free_memory();
    const std::size_t before = resident_bytes();
    std::atomic<int> freed{0}, done{0};
    std::atomic<bool> go{false}, finish{false};
    std::atomic<std::int64_t> slowest_ns{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<std::unique_ptr<char[]>> burst;
        std::unique_ptr<char[]> middle, end;
        for (std::size_t i = 0; i < kThreadBurst / kPiece; ++i) {
          burst.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
          std::memset(burst.back().get(), 1, kPiece);
          if (i == kThreadBurst / kPiece / 2) middle = std::make_unique<char[]>(48);
        }
        end = std::make_unique<char[]>(48);
        burst.clear();
        ++freed;
        while (!go) std::this_thread::yield();
        const auto start = Clock::now();
        if (whole) base::give_back_if_asked();
        else mi_collect(true);
        const std::int64_t took = std::chrono::nanoseconds(Clock::now() - start).count();
        std::int64_t seen = slowest_ns.load();
        while (took > seen && !slowest_ns.compare_exchange_weak(seen, took)) {
        }
        ++done;
        while (!finish) std::this_thread::yield();
      });
    }
    while (freed < threads) std::this_thread::yield();
    const std::size_t held = resident_bytes();
    base::ask_for_free_memory();
    go = true;
    while (done < threads) std::this_thread::yield();
    const std::size_t after = resident_bytes();
    finish = true;
    for (std::thread& worker : workers) worker.join();
    state.SetIterationTime(static_cast<double>(slowest_ns.load()) * 1e-9);
    resident_sum += static_cast<double>(after - std::min(after, before)) / (1 << 20);
    held_sum += static_cast<double>(held - std::min(held, before)) / (1 << 20);
  }
  state.counters["resident_mib"] = resident_sum / static_cast<double>(state.iterations());
  state.counters["held_mib"] = held_sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GiveBackAroundKeptBlocks)
    ->ArgNames({"threads", "give_back"})
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A give-back on a thread that keeps much live (the server thread's world) beside as much it freed: 4 KiB blocks in
// runs of 1 MiB, every other run kept. Walking its pages and releasing the free runs come on top of the allocator's
// collect. Arguments: the MiB kept; 0 for the collect alone, 1 for the give-back.
void BM_GiveBackKeepingMuch(benchmark::State& state) {
  const std::size_t kept_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const bool whole = state.range(1) != 0;
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kRun = (std::size_t{1} << 20) / kBlock;
  std::vector<std::unique_ptr<char[]>> kept;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<char[]>> freed;
    for (std::size_t i = 0; i < 2 * kept_bytes / kBlock; ++i) {
      auto& run = (i / kRun) % 2 == 0 ? kept : freed;
      run.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      std::memset(run.back().get(), 1, kBlock);
    }
    freed.clear();
    state.ResumeTiming();
    if (whole) base::give_back_free_memory();
    else mi_collect(true);
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GiveBackKeepingMuch)
    ->ArgNames({"kept_mib", "give_back"})
    ->ArgsProduct({{64, 512}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

#endif

}  // namespace
