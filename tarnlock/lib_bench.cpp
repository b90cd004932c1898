// The record layer's overhead over the raw tables: lookups through a read wrapper's cached table against the same
// lookups on the table itself, and what the first lookup of a snapshot (which opens the table) costs.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "tarnlock/lib.h"
#include "tarnlock/test_records.h"

namespace tarnlock {
namespace {

using namespace testing;

constexpr int KEYS = 4096;

std::array<std::uint8_t, 16> key_of(int i) {
  std::array<std::uint8_t, 16> key{};
  key[13] = static_cast<std::uint8_t>(i >> 8);
  key[15] = static_cast<std::uint8_t>(i);
  return key;
}

std::shared_ptr<velk::Database> filled() {
  auto db = new_database();
  TarnlockWrite write = Tarnlock::begin_write(db).value();
  for (int i = 0; i < KEYS; ++i) (void)write.insert<Flag>(key_of(i), static_cast<std::uint8_t>(i)).value();
  (void)std::move(write).commit().value();
  return db;
}

void BM_CachedGet(benchmark::State& state) {
  auto db = filled();
  TarnlockRead read = Tarnlock::begin_read(db);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read.get<Flag>(key_of(i)).value());
    i = (i + 97) % KEYS;
  }
}
BENCHMARK(BM_CachedGet);

void BM_RawTableGet(benchmark::State& state) {
  auto db = filled();
  velk::ReadTransaction read = db->begin_read();
  const velk::ReadOnlyTable table = std::move(*read.open_table(layout_of<Flag>().spec()).value());
  int i = 0;
  for (auto _ : state) {
    const auto key = key_of(i);
    benchmark::DoNotOptimize(table.get(key).value()->value()[0]);
    i = (i + 97) % KEYS;
  }
}
BENCHMARK(BM_RawTableGet);

void BM_BeginReadAndFirstGet(benchmark::State& state) {
  auto db = filled();
  int i = 0;
  for (auto _ : state) {
    TarnlockRead read = Tarnlock::begin_read(db);
    benchmark::DoNotOptimize(read.get<Flag>(key_of(i)).value());
    i = (i + 97) % KEYS;
  }
}
BENCHMARK(BM_BeginReadAndFirstGet);

}  // namespace
}  // namespace tarnlock
