// SQLite on tmpfs in the store comparison (see compare_data.h): write-ahead log, synchronous=OFF, one table of
// blob keys and values.

#include <sqlite3.h>

#include <string>

#include "base/fatal.h"
#include "velk/compare_bench/compare_data.h"

namespace {

using namespace compare;

struct Sqlite {
  // The order matters: the journal mode is set outside any transaction, and the table must exist
  // before the two statements are prepared, because preparing resolves names against the schema.
  Sqlite() {
    check(sqlite3_open((folder.path() / "store.db").c_str(), &db), "open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=OFF");
    exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL)");
    check(sqlite3_prepare_v2(db, "INSERT INTO kv(k, v) VALUES (?, ?)", -1, &insert, nullptr), "prepare");
    check(sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &select, nullptr), "prepare");
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so both are
  // finalized first. The folder member is removed after this body, once the file is closed.
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  // For calls that report success as SQLITE_OK. sqlite3_step answers SQLITE_ROW or SQLITE_DONE
  // instead, so its results are compared separately. The text comes from the code alone and needs
  // no usable connection.
  void check(int rc, const char* what) {
    if (rc != SQLITE_OK) base::fatal(std::string(what) + ": " + sqlite3_errstr(rc));
  }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }
  void load(std::uint64_t transactions) {
    const std::uint64_t per = kCount / transactions;
    for (std::uint64_t t = 0; t < transactions; ++t) {
      // Without an explicit BEGIN, SQLite would commit after each insert, and a bulk load would
      // become 10,000 transactions.
      exec("BEGIN");
      for (std::uint64_t i = t * per; i < (t + 1) * per; ++i) {
        // SQLITE_STATIC makes SQLite keep the pointer rather than copy the bytes, so the key needs
        // a named variable that lives through sqlite3_step.
        const auto k = key_of(i);
        check(sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC), "bind");
        check(sqlite3_bind_blob(insert, 2, value_bytes().data(), static_cast<int>(value_bytes().size()),
                                SQLITE_STATIC),
              "bind");
        if (sqlite3_step(insert) != SQLITE_DONE) base::fatal(std::string("insert: ") + sqlite3_errmsg(db));
        // A stepped statement must be reset before new values can be bound to it in the next
        // round.
        check(sqlite3_reset(insert), "reset");
      }
      exec("COMMIT");
    }
  }
  std::uint8_t first_byte(const std::vector<std::uint8_t>& k) {
    check(sqlite3_bind_blob(select, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC), "bind");
    if (sqlite3_step(select) != SQLITE_ROW) base::fatal(std::string("select: ") + sqlite3_errmsg(db));
    // The blob pointer is valid only until the statement is stepped again or reset, so the byte is
    // read before the reset below.
    const std::uint8_t first = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0))[0];
    check(sqlite3_reset(select), "reset");
    return first;
  }
  ShmFolder folder{"sqlite"};
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
};

void BM_SqliteBulkInsertOneTransaction(benchmark::State& state) {
  std::uint64_t bytes = 0;
  warm_up_once([] {
    Sqlite db;
    db.load(1);
  });
  for (auto _ : state) {
    Sqlite db;
    db.load(1);
    bytes = db.folder.bytes();
  }
  report_store_bytes(state, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kValueSize));
}
BENCHMARK(BM_SqliteBulkInsertOneTransaction)->Apply([](auto* b) { as_load(b); });

void BM_SqliteSingleInsertTransactions(benchmark::State& state) {
  warm_up_once([] {
    Sqlite db;
    db.load(kCount);
  });
  for (auto _ : state) {
    Sqlite db;
    db.load(kCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_SqliteSingleInsertTransactions)->Apply([](auto* b) { as_load(b); });

void BM_SqliteRandomReads(benchmark::State& state) {
  Sqlite db;
  db.load(1);
  db.exec("BEGIN");  // one read transaction around every read, as the other stores read
  std::uint64_t sum = 0;
  // A plain BEGIN takes no snapshot by itself; the first SELECT of this untimed pass starts the
  // read view that the timed reads then share.
  for (std::uint64_t i = 0; i < kCount; ++i) sum += db.first_byte(key_of(i));
  ReadKeys keys;
  for (auto _ : state) sum += db.first_byte(keys.next());
  db.exec("COMMIT");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SqliteRandomReads);

}  // namespace
