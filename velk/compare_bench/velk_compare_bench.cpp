// Velk on its in-memory backend in the store comparison (see compare_data.h).

#include "base/fatal.h"
#include "velk/compare_bench/compare_data.h"
#include "velk/database/db.h"
#include "velk/page_store/in_memory_backend.h"

namespace {

using namespace compare;

// The load and the read benchmark both open the table through this one spec, so name and types
// agree; keys are 12 bytes wide.
velk::TableSpec spec() {
  return velk::TableSpec{"SavedChunk", velk::array_type_name(12), 12, velk::TypeName::byte_slice(), std::nullopt};
}

// `backend`, when given, is pointed at the store's backend (owned by the database).
std::shared_ptr<velk::Database> velk_open(const velk::InMemoryBackend** backend = nullptr) {
  auto owned = std::make_unique<velk::InMemoryBackend>();
  // Taken before the move below empties `owned`; the pointer is good only while the returned
  // database lives.
  if (backend != nullptr) *backend = owned.get();
  return velk::Database::open(std::move(owned)).value();
}

void velk_load(velk::Database& db, std::uint64_t transactions) {
  // Integer division: `transactions` must not be zero, and a remainder would go uninserted.
  // Passing 1 puts all kCount pairs in one commit; passing kCount gives per = 1, a commit for each
  // pair.
  const std::uint64_t per = kCount / transactions;
  for (std::uint64_t t = 0; t < transactions; ++t) {
    // Must end within its iteration, since begin_write blocks while another write transaction
    // lives.
    velk::WriteTransaction txn = db.begin_write().value();
    {
      velk::Table table = txn.open_table(spec()).value();
      for (std::uint64_t i = t * per; i < (t + 1) * per; ++i) {
        BR_ASSERT(table.insert(key_of(i), value_bytes()), "insert");
      }
    }
    BR_ASSERT(txn.commit(), "commit");
  }
}

void BM_VelkBulkInsertOneTransaction(benchmark::State& state) {
  std::uint64_t bytes = 0;
  std::uint64_t resident = 0;
  warm_up_once([] { velk_load(*velk_open(), 1); });
  for (auto _ : state) {
    const velk::InMemoryBackend* backend = nullptr;
    auto db = velk_open(&backend);
    velk_load(*db, 1);
    // Both sizes are read while `db` is still open, as the backend goes with it at the end of the
    // iteration; the last iteration's figures are reported.
    bytes = db->page_manager().cache().backend_len().value();
    resident = backend->resident_bytes().value_or(0);
  }
  report_store_bytes(state, bytes);
  // The store's length keeps slack for growth that is never touched: the memory it takes is the resident part.
  state.counters["resident_MB"] = static_cast<double>(resident) / 1e6;
  // Counts value bytes only, not keys.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kValueSize));
}
BENCHMARK(BM_VelkBulkInsertOneTransaction)->Apply([](auto* b) { as_load(b); });

void BM_VelkSingleInsertTransactions(benchmark::State& state) {
  warm_up_once([] { velk_load(*velk_open(), kCount); });
  for (auto _ : state) {
    auto db = velk_open();
    velk_load(*db, kCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_VelkSingleInsertTransactions)->Apply([](auto* b) { as_load(b); });

void BM_VelkRandomReads(benchmark::State& state) {
  auto db = velk_open();
  velk_load(*db, 1);
  velk::ReadTransaction read = db->begin_read();
  auto table = read.open_table(spec()).value();
  std::uint64_t sum = 0;
  // Reads every key once before timing starts, so the timed lookups do not include first touches
  // of the pages.
  for (std::uint64_t i = 0; i < kCount; ++i) sum += table->get(key_of(i)).value()->value()[0];
  ReadKeys keys;
  for (auto _ : state) {
    auto found = table->get(keys.next()).value();
    sum += found->value()[0];
  }
  // Keeps `sum` observable so the compiler cannot drop the reads feeding it.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VelkRandomReads);

}  // namespace
