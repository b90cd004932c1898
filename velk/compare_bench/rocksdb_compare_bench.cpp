// RocksDB on tmpfs in the store comparison (see compare_data.h): no compression, no sync; a bulk load is one write
// batch, a single insert one write.

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <memory>
#include <string>

#include "base/fatal.h"
#include "velk/compare_bench/compare_data.h"

namespace {

using namespace compare;

void check(const rocksdb::Status& status, const char* what) {
  if (!status.ok()) base::fatal(std::string(what) + ": " + status.ToString());
}

// The slice borrows the vector's memory, so the vector must outlive it. A temporary such as
// key_of(i) lasts until the end of the full call expression, which is enough for Put because the
// batch copies its bytes.
rocksdb::Slice slice(const std::vector<std::uint8_t>& bytes) {
  return rocksdb::Slice(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Rocks {
  Rocks() {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = rocksdb::kNoCompression;
    // Open hands back a raw owning pointer; the unique_ptr takes it over once the status has been
    // checked.
    rocksdb::DB* opened = nullptr;
    check(rocksdb::DB::Open(options, folder.path().string(), &opened), "open");
    db.reset(opened);
  }
  void load(std::uint64_t transactions) {
    const std::uint64_t per = kCount / transactions;
    for (std::uint64_t t = 0; t < transactions; ++t) {
      // The batch gathers its puts in memory and Write applies them atomically. With transactions
      // = 1 it holds all 10,000 values, about 205 MB, before anything reaches the store.
      rocksdb::WriteBatch batch;
      for (std::uint64_t i = t * per; i < (t + 1) * per; ++i) {
        check(batch.Put(slice(key_of(i)), slice(value_bytes())), "put");
      }
      check(db->Write(rocksdb::WriteOptions(), &batch), "write");
    }
  }
  std::uint8_t first_byte(const rocksdb::ReadOptions& options, const std::vector<std::uint8_t>& k) {
    // A PinnableSlice can refer to the store's own block instead of a copy. It lets go of that
    // block on return, so the byte is taken out first.
    rocksdb::PinnableSlice value;
    check(db->Get(options, db->DefaultColumnFamily(), slice(k), &value), "get");
    return static_cast<std::uint8_t>(value.data()[0]);
  }
  // Declared before db, so it is destroyed after it: the database closes before its folder is
  // removed.
  ShmFolder folder{"rocksdb"};
  std::unique_ptr<rocksdb::DB> db;
};

void BM_RocksdbBulkInsertOneTransaction(benchmark::State& state) {
  std::uint64_t bytes = 0;
  warm_up_once([] {
    Rocks db;
    db.load(1);
  });
  for (auto _ : state) {
    Rocks db;
    db.load(1);
    // Measured while the database is still open, so the figure counts the files present right
    // after the load, logs included.
    bytes = db.folder.bytes();
  }
  report_store_bytes(state, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kValueSize));
}
BENCHMARK(BM_RocksdbBulkInsertOneTransaction)->Apply([](auto* b) { as_load(b); });

void BM_RocksdbSingleInsertTransactions(benchmark::State& state) {
  warm_up_once([] {
    Rocks db;
    db.load(kCount);
  });
  for (auto _ : state) {
    Rocks db;
    db.load(kCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_RocksdbSingleInsertTransactions)->Apply([](auto* b) { as_load(b); });

void BM_RocksdbRandomReads(benchmark::State& state) {
  Rocks db;
  db.load(1);
  rocksdb::ReadOptions options;
  options.snapshot = db.db->GetSnapshot();  // one consistent view, as the other stores read
  std::uint64_t sum = 0;
  // Reads every value once before timing starts, which also confirms that each key is present.
  for (std::uint64_t i = 0; i < kCount; ++i) sum += db.first_byte(options, key_of(i));
  ReadKeys keys;
  for (auto _ : state) sum += db.first_byte(options, keys.next());
  // The snapshot belongs to the database and must be given back before db is destroyed.
  db.db->ReleaseSnapshot(options.snapshot);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RocksdbRandomReads);

}  // namespace
