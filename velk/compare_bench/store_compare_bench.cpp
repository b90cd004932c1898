// Velk on its in-memory backend beside LMDB on tmpfs without syncing, in one run: a bulk load of 10,000 values of
// 20 KiB in one transaction, 10,000 transactions of one insert each, and random point reads.

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "velk/database/db.h"
#include "velk/page_store/in_memory_backend.h"

namespace {

// Shared by the Velk and LMDB halves, so both load 10,000 * 20,480 = 204,800,000 bytes of values.
constexpr std::uint64_t kCount = 10000;
constexpr std::size_t kValueSize = 20 * 1024;

// Writes i big-endian into the last eight of twelve bytes, so bytewise order equals numeric order
// and a load inserts in ascending order. For i = 258, k[10] is 1, k[11] is 2 and the rest are
// zero.
std::vector<std::uint8_t> key_of(std::uint64_t i) {
  std::vector<std::uint8_t> k(12, 0);
  for (int b = 0; b < 8; ++b) k[11 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

// Filled on the first call and returned by reference afterwards. The fixed seed makes the bytes
// the same in each run, and each key gets this same value.
const std::vector<std::uint8_t>& value_bytes() {
  static const std::vector<std::uint8_t> value = [] {
    std::vector<std::uint8_t> v(kValueSize);
    std::mt19937 rng(3);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return value;
}

// The key width of 12 must match the length key_of produces. Values are declared variable-width
// although the ones stored here share one length.
velk::TableSpec spec() {
  return velk::TableSpec{"SavedChunk", velk::array_type_name(12), 12, velk::TypeName::byte_slice(), std::nullopt};
}

// ---- Velk --------------------------------------------------------------------------------------------------------

std::shared_ptr<velk::Database> velk_open() {
  return velk::Database::open(std::make_unique<velk::InMemoryBackend>()).value();
}

void velk_load(velk::Database& db, std::uint64_t transactions) {
  // transactions must divide kCount, or the remainder is left out; a number above kCount gives per
  // = 0 and inserts nothing.
  const std::uint64_t per = kCount / transactions;
  for (std::uint64_t t = 0; t < transactions; ++t) {
    velk::WriteTransaction txn = db.begin_write().value();
    {
      // The table is opened anew in each transaction, so the single-insert benchmark also times
      // 10,000 opens. The inner block destroys the table before the transaction commits.
      velk::Table table = txn.open_table(spec()).value();
      for (std::uint64_t i = t * per; i < (t + 1) * per; ++i) BR_ASSERT(table.insert(key_of(i), value_bytes()), "insert");
    }
    BR_ASSERT(txn.commit(), "commit");
  }
}

void BM_VelkBulkInsertOneTransaction(benchmark::State& state) {
  // Each iteration fills a new, empty database; creating and destroying it is part of the measured
  // time.
  for (auto _ : state) {
    auto db = velk_open();
    velk_load(*db, 1);
  }
  // Counts value bytes only; the 12-byte keys are left out of the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kValueSize));
}
BENCHMARK(BM_VelkBulkInsertOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VelkSingleInsertTransactions(benchmark::State& state) {
  for (auto _ : state) {
    auto db = velk_open();
    velk_load(*db, kCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_VelkSingleInsertTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VelkRandomReads(benchmark::State& state) {
  auto db = velk_open();
  velk_load(*db, 1);
  // One transaction and one open table serve all reads, so the timed loop holds only key
  // generation and lookup.
  velk::ReadTransaction read = db->begin_read();
  auto table = read.open_table(spec()).value();
  // The same seed and generator as in the LMDB read benchmark, so both stores are asked for the
  // same sequence of keys.
  std::mt19937_64 rng(11);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    // The remainder stays below kCount and the load stored each such key, which is why the result
    // is used without testing for absence.
    auto found = table->get(key_of(rng() % kCount)).value();
    sum += found->value()[0];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VelkRandomReads);

// ---- LMDB ----------------------------------------------------------------------------------------------------------

void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) base::fatal(std::string(what) + ": " + mdb_strerror(rc));
}

struct Lmdb {
  Lmdb() {
    // The name depends only on the process id, so two instances must not be alive at once: the
    // second would delete the first one's files. Removing the path first clears what an earlier
    // process with the same id may have left.
    dir = std::filesystem::path("/dev/shm") / ("velk-compare-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env), "env");
    check(mdb_env_set_mapsize(env, std::size_t{4} << 30), "mapsize");
    check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644), "open");
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  // The environment is closed before its directory goes, so LMDB no longer has the files open when
  // they are deleted.
  ~Lmdb() {
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }
  void load(std::uint64_t transactions) {
    const std::uint64_t per = kCount / transactions;
    for (std::uint64_t t = 0; t < transactions; ++t) {
      MDB_txn* txn = nullptr;
      check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
      for (std::uint64_t i = t * per; i < (t + 1) * per; ++i) {
        auto k = key_of(i);
        MDB_val key{k.size(), k.data()};
        // The cast only satisfies MDB_val's non-const pointer; mdb_put does not write through it
        // here.
        MDB_val value{value_bytes().size(), const_cast<std::uint8_t*>(value_bytes().data())};
        check(mdb_put(txn, dbi, &key, &value, 0), "put");
      }
      check(mdb_txn_commit(txn), "commit");
    }
  }
  std::filesystem::path dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

void BM_LmdbBulkInsertOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    Lmdb db;
    db.load(1);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kValueSize));
}
BENCHMARK(BM_LmdbBulkInsertOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LmdbSingleInsertTransactions(benchmark::State& state) {
  for (auto _ : state) {
    Lmdb db;
    db.load(kCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_LmdbSingleInsertTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LmdbRandomReads(benchmark::State& state) {
  Lmdb db;
  db.load(1);
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "begin");
  std::mt19937_64 rng(11);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto k = key_of(rng() % kCount);
    // key borrows k's memory, so k must stay alive until mdb_get has returned.
    MDB_val key{k.size(), k.data()};
    MDB_val value;
    check(mdb_get(txn, db.dbi, &key, &value), "get");
    sum += static_cast<const std::uint8_t*>(value.mv_data)[0];
  }
  mdb_txn_abort(txn);
  // Keeps sum observable, so the compiler cannot drop the reads that feed it.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LmdbRandomReads);

}  // namespace
