// LMDB on tmpfs without syncing in the store comparison (see compare_data.h).

#include <lmdb.h>

#include <string>

#include "base/fatal.h"
#include "velk/compare_bench/compare_data.h"

namespace {

using namespace compare;

void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) base::fatal(std::string(what) + ": " + mdb_strerror(rc));
}

struct Lmdb {
  Lmdb() {
    check(mdb_env_create(&env), "env");
    // The map size caps how large the store can grow. 4 << 30 is 4 GiB, well above the 10,000 *
    // 20,480 = 204,800,000 bytes of values in one load.
    check(mdb_env_set_mapsize(env, std::size_t{4} << 30), "mapsize");
    check(mdb_env_open(env, folder.path().c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644), "open");
    // LMDB opens a database handle inside a transaction; the commit is what keeps dbi usable by
    // later transactions, while an abort would close it. The null name selects the environment's
    // main database.
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  // This body runs before the folder member is destroyed, so the environment is closed before its
  // files are removed.
  ~Lmdb() { mdb_env_close(env); }
  void load(std::uint64_t transactions) {
    // The count must divide kCount: 1 gives one batch of 10,000 and 10,000 gives batches of one,
    // but 3 would insert only 3 * 3333 = 9999 keys.
    const std::uint64_t per = kCount / transactions;
    for (std::uint64_t t = 0; t < transactions; ++t) {
      MDB_txn* txn = nullptr;
      check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
      for (std::uint64_t i = t * per; i < (t + 1) * per; ++i) {
        auto k = key_of(i);
        MDB_val key{k.size(), k.data()};
        // MDB_val holds a non-const pointer, hence the cast; with flags 0 mdb_put only reads these
        // bytes and copies them into the store.
        MDB_val value{value_bytes().size(), const_cast<std::uint8_t*>(value_bytes().data())};
        check(mdb_put(txn, dbi, &key, &value, 0), "put");
      }
      check(mdb_txn_commit(txn), "commit");
    }
  }
  // The value pointer leads into LMDB's own memory and is good only while txn lasts, so a byte is
  // copied out. A missing key fails the check.
  std::uint8_t first_byte(MDB_txn* txn, std::vector<std::uint8_t> k) {
    MDB_val key{k.size(), k.data()};
    MDB_val value;
    check(mdb_get(txn, dbi, &key, &value), "get");
    return static_cast<const std::uint8_t*>(value.mv_data)[0];
  }
  ShmFolder folder{"lmdb"};
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

void BM_LmdbBulkInsertOneTransaction(benchmark::State& state) {
  std::uint64_t bytes = 0;
  warm_up_once([] {
    Lmdb db;
    db.load(1);
  });
  for (auto _ : state) {
    Lmdb db;
    db.load(1);
    bytes = db.folder.bytes();
  }
  report_store_bytes(state, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kValueSize));
}
BENCHMARK(BM_LmdbBulkInsertOneTransaction)->Apply([](auto* b) { as_load(b); });

void BM_LmdbSingleInsertTransactions(benchmark::State& state) {
  warm_up_once([] {
    Lmdb db;
    db.load(kCount);
  });
  for (auto _ : state) {
    Lmdb db;
    db.load(kCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_LmdbSingleInsertTransactions)->Apply([](auto* b) { as_load(b); });

void BM_LmdbRandomReads(benchmark::State& state) {
  Lmdb db;
  db.load(1);
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "begin");
  std::uint64_t sum = 0;
  // Every page of the mapping touched once, so the timed reads measure lookups, not first touches.
  for (std::uint64_t i = 0; i < kCount; ++i) sum += db.first_byte(txn, key_of(i));
  ReadKeys keys;
  for (auto _ : state) sum += db.first_byte(txn, keys.next());
  // A read-only transaction has nothing to commit, and it must end before db's destructor closes
  // the environment.
  mdb_txn_abort(txn);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LmdbRandomReads);

}  // namespace
