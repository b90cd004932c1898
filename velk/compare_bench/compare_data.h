#pragma once
// What every store in the comparison benchmark is given and how its figures are reported: the same keys and
// values, the same workloads (a bulk load of 10,000 values of 20 KiB in one transaction, 10,000 transactions of one
// insert each, random point reads after every value was read once), each store in a fresh folder on tmpfs without
// syncing where it has a file.
//
// Loads run as repetitions of one iteration each, so the report shows the median beside the spread (slowest run
// over fastest run) of a store created anew each time; the bulk load also reports the store's size in bytes. Each
// load runs once untimed before its first repetition, so no store's figures include the process's first touches of
// the memory its allocator and the kernel then hand out.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace compare {

constexpr std::uint64_t kCount = 10000;
constexpr std::size_t kValueSize = 20 * 1024;
constexpr int kRepetitions = 5;

inline std::vector<std::uint8_t> key_of(std::uint64_t i) {
  std::vector<std::uint8_t> k(12, 0);
  for (int b = 0; b < 8; ++b) k[11 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

inline const std::vector<std::uint8_t>& value_bytes() {
  static const std::vector<std::uint8_t> value = [] {
    std::vector<std::uint8_t> v(kValueSize);
    std::mt19937 rng(3);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return value;
}

// The keys point reads ask for, in the same order for every store.
class ReadKeys {
 public:
  std::vector<std::uint8_t> next() { return key_of(rng_() % kCount); }

 private:
  std::mt19937_64 rng_{11};
};

// A fresh folder under /dev/shm, removed with its contents at the end.
class ShmFolder {
 public:
  explicit ShmFolder(const std::string& name) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::path("/dev/shm") /
            ("velk-compare-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ShmFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ShmFolder(const ShmFolder&) = delete;
  ShmFolder& operator=(const ShmFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The bytes of every file in the folder.
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }

 private:
  std::filesystem::path path_;
};

// How much slower the slowest run was than the fastest, as a fraction (0.15: 15% slower).
inline double spread(const std::vector<double>& runs) {
  if (runs.empty()) return 0.0;
  const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
  return *low > 0.0 ? *high / *low - 1.0 : 0.0;
}

// A load: one iteration per repetition, shown as median and spread.
inline benchmark::internal::Benchmark* as_load(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ComputeStatistics("spread", spread, benchmark::StatisticUnit::kPercentage)
      ->DisplayAggregatesOnly(true)
      ->UseRealTime();
}

// Runs `load` once, untimed, the first time a load benchmark starts.
template <typename Load>
void warm_up_once(Load&& load) {
  static bool done = false;
  if (!std::exchange(done, true)) load();
}

inline void report_store_bytes(benchmark::State& state, std::uint64_t bytes) {
  state.counters["store_MB"] = static_cast<double>(bytes) / 1e6;
}

}  // namespace compare
