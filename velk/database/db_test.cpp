#include "velk/database/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "velk/database/test_util.h"
#include "velk/page_store/bytes.h"
#include "velk/page_store/in_memory_backend.h"

namespace velk {
namespace {

using namespace velk::testing;

constexpr std::uint64_t kNewStoreLen = 1589248;

TEST(DatabaseOpen, NewStoreBytes) {
  TestDb t;
  const auto bytes = t.disk->bytes();
  ASSERT_EQ(bytes.size(), kNewStoreLen);
  EXPECT_TRUE(std::equal(STORE_MAGIC.begin(), STORE_MAGIC.end(), bytes.begin()));
  EXPECT_EQ(bytes[9], 0x02);  // primary slot 0, recovery required while open
  const auto [header, check] = DatabaseHeader::from_bytes(bytes);
  EXPECT_EQ(check, HeaderCheck{});
  EXPECT_TRUE(header.recovery_required);
  EXPECT_EQ(header.page_size, 4096u);
  EXPECT_EQ(header.region_header_pages, 130u);
  EXPECT_EQ(header.region_max_data_pages, 1048576u);
  EXPECT_EQ(header.full_region_count, 0u);
  EXPECT_EQ(header.trailing_region_data_pages, 257u);
  EXPECT_EQ(to_string(header.region_tracker), "r0.256/0");
  for (const CommitSlot& slot : header.slots) EXPECT_EQ(slot, CommitSlot{});
  // The stored tracker and region header: region 0 holds the tracker page and nothing else.
  const std::size_t region_header = 4096;
  const std::size_t tracker = 4096 + 130 * 4096 + 256 * 4096;
  const auto tracker_state = RegionTracker::from_bytes(std::span(bytes).subspan(tracker, 4096)).value();
  EXPECT_TRUE(tracker_state.may_hold(0, 0));
  EXPECT_EQ(bytes[region_header], REGION_HEADER_VERSION);
  const std::uint32_t len = load_u32(bytes, region_header + 4);
  auto allocator = BuddyAllocator::from_bytes(std::span(bytes).subspan(region_header + REGION_HEADER_PREFIX, len)).value();
  EXPECT_EQ(allocator.len(), 257u);
  EXPECT_TRUE(allocator.is_allocated(256, 0));
  EXPECT_EQ(allocator.free_pages(), 256u);
  // The open's own transaction (savepoint tables) was rolled back: no data page was written.
  EXPECT_TRUE(std::all_of(bytes.begin() + 4096 + 130 * 4096, bytes.begin() + static_cast<std::ptrdiff_t>(tracker),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(t.db->begin_write().value().transaction_id(), TransactionId{2});
  EXPECT_EQ(t.db->tracker().next_savepoint_id(), 0u);
  EXPECT_TRUE(t.db->tracker().valid_savepoints().empty());
}

TEST(DatabaseOpen, RunsOnTheInMemoryBackend) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  WriteTransaction txn = db->begin_write().value();
  {
    Table table = txn.open_table(chunk_spec()).value();
    ASSERT_TRUE(table.insert(key12(7), bytes_of("seven")));
  }
  ASSERT_TRUE(txn.commit());
  auto read = db->begin_read();
  auto found = read.open_table(chunk_spec()).value()->get(key12(7)).value();
  EXPECT_EQ(str(found->value()), "seven");
}

// A value read where the store holds it keeps its snapshot: commits that free and reuse its page afterwards do not
// change it, even once its transaction and table are gone.
TEST(DatabaseOpen, ValueReadInPlaceOutlivesItsReadTransactionUnchanged) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  const auto write = [&](const std::string& value) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(chunk_spec()).value();
      ASSERT_TRUE(table.insert(key12(1), bytes_of(value)));
    }
    ASSERT_TRUE(txn.commit());
  };
  write("first");
  std::optional<ValueGuard> guard;
  {
    ReadTransaction read = db->begin_read();
    guard = read.open_table(chunk_spec()).value()->get(key12(1)).value();
  }
  for (int i = 0; i < 8; ++i) write("replaced " + std::to_string(i));
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(str(guard->value()), "first");
}

// A value of a page or more has a leaf to itself, which each replacing commit frees. While a reader still sees the
// first leaf its block is not handed out again, however many commits replace the value; once the reader is gone the
// next commits give it back and a later value is written into it (warm memory, and a store that does not grow).
TEST(DatabaseOpen, BlockFreedWhileAReaderSeesItIsReusedOnlyOnceTheReaderEnds) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  const auto value_of = [](int round) { return std::string(20000, static_cast<char>('a' + round)); };
  // The page of the table's root: the one leaf that holds the value.
  const auto write = [&](int round) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(chunk_spec()).value();
      EXPECT_TRUE(table.insert(key12(1), bytes_of(value_of(round))));
    }
    EXPECT_TRUE(txn.commit());
    const auto user_root = db->page_manager().latest_slot().user_root;
    auto tables = tree_store::TreeRange::all(user_root->root, tree_store::TABLE_TREE_TYPES, db->page_store()).value();
    const auto entry = tables.next().value();
    return TableDefinition::from_bytes(entry->value_bytes()).value().root->root;
  };
  const PageNumber first = write(0);
  std::optional<ReadTransaction> reader = db->begin_read();
  std::optional<ValueGuard> seen = reader->open_table(chunk_spec()).value()->get(key12(1)).value();
  for (int round = 1; round <= 4; ++round) {
    EXPECT_NE(write(round), first) << "round " << round << " wrote into the block the reader sees";
  }
  EXPECT_TRUE(str(seen->value()) == value_of(0)) << "the reader's value changed under it";
  seen.reset();
  reader.reset();
  bool reused = false;
  for (int round = 5; round <= 7 && !reused; ++round) reused = write(round) == first;
  EXPECT_TRUE(reused) << "the reader's block was not reused once it ended";
}

// The bytes in use count a block a commit freed for as long as a snapshot may read it, and no longer: once its
// reader ends, a commit gives it back and the figure falls.
TEST(DatabaseOpen, BytesInUseKeepAFreedBlockWhileASnapshotReadsIt) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  const auto write = [&](std::optional<std::string> value) {
    WriteTransaction txn = db->begin_write().value();
    if (value) {
      Table table = txn.open_table(chunk_spec()).value();
      EXPECT_TRUE(table.insert(key12(1), bytes_of(*value)));
    }
    EXPECT_TRUE(txn.commit());
  };
  const std::string large(40000, 'a');  // a leaf of 16 pages
  write(large);
  write(std::nullopt);
  write(std::nullopt);  // what the first commits freed is back
  const std::uint64_t holding_large = db->page_manager().bytes_in_use();
  std::optional<ReadTransaction> reader = db->begin_read();
  std::optional<ValueGuard> seen = reader->open_table(chunk_spec()).value()->get(key12(1)).value();
  write("small");
  for (int i = 0; i < 3; ++i) write(std::nullopt);
  EXPECT_GE(db->page_manager().bytes_in_use(), holding_large);
  EXPECT_EQ(str(seen->value()), large);
  seen.reset();
  reader.reset();
  for (int i = 0; i < 2; ++i) write(std::nullopt);
  EXPECT_LE(db->page_manager().bytes_in_use() + 15 * 4096, holding_large);
}

// The same below the root: a lookup passes branch pages it looks at where they lie, and the leaf's value keeps the
// snapshot the root held. Every key is found with its own value, and keys between them are absent.
TEST(DatabaseOpen, ValueReadInPlaceFromADeepTreeOutlivesItsReadTransactionUnchanged) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  const auto value_of = [](std::uint64_t k, int round) {
    return std::string(1000, static_cast<char>('a' + round)) + std::to_string(k);
  };
  const auto write = [&](int round) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(chunk_spec()).value();
      for (std::uint64_t k = 0; k < 3000; ++k) {
        ASSERT_TRUE(table.insert(key12(2 * k + 1), bytes_of(value_of(k, round))));
      }
    }
    ASSERT_TRUE(txn.commit());
  };
  write(0);
  std::vector<std::pair<std::uint64_t, ValueGuard>> guards;
  {
    ReadTransaction read = db->begin_read();
    auto table = read.open_table(chunk_spec()).value();
    for (std::uint64_t k = 0; k < 3000; ++k) {
      auto found = table->get(key12(2 * k + 1)).value();
      ASSERT_TRUE(found.has_value()) << k;
      EXPECT_EQ(str(found->value()), value_of(k, 0)) << k;
      EXPECT_FALSE(table->get(key12(2 * k)).value().has_value()) << k;
      if (k % 500 == 0) guards.emplace_back(k, std::move(*found));
    }
  }
  for (int round = 1; round < 4; ++round) write(round);
  for (const auto& [k, guard] : guards) EXPECT_EQ(str(guard.value()), value_of(k, 0)) << k;
}

// A write transaction over a deep committed tree reads its own edits from its buffered pages, and the pairs it has
// not touched from the committed pages, before and after a read transaction looked at the same tree.
TEST(DatabaseOpen, WriteTransactionReadsItsOwnEditsBesideCommittedPages) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(chunk_spec()).value();
      for (std::uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(table.insert(key12(k), bytes_of(std::string(900, 'o'))));
    }
    ASSERT_TRUE(txn.commit());
  }
  ReadTransaction read = db->begin_read();
  auto committed = read.open_table(chunk_spec()).value();
  WriteTransaction txn = db->begin_write().value();
  Table table = txn.open_table(chunk_spec()).value();
  for (std::uint64_t k = 0; k < 3000; k += 7) ASSERT_TRUE(table.insert(key12(k), bytes_of("new" + std::to_string(k))));
  for (std::uint64_t k = 0; k < 3000; ++k) {
    const auto mine = table.get(key12(k)).value();
    ASSERT_TRUE(mine.has_value()) << k;
    EXPECT_EQ(str(mine->value()), k % 7 == 0 ? "new" + std::to_string(k) : std::string(900, 'o')) << k;
    EXPECT_EQ(str(committed->get(key12(k)).value()->value()), std::string(900, 'o')) << k;
  }
}

// The in-memory backend lets new pages be written where it holds them; a backend that does not buffers them. The
// same edits must commit the same trees (roots, page numbers and checksums over every reachable byte) and leave the
// same blocks free either way, through splits, replaced values, removals, aborts and pages freed by their own
// transaction.
TEST(DatabaseOpen, StoresWrittenInPlaceOrBufferedCommitTheSameTrees) {
  auto in_place = Database::open(std::make_unique<InMemoryBackend>()).value();
  TestDb buffered;
  std::mt19937_64 rng(7);
  // A leaf of a value of a page or more has its checksum taken at the insert; replacing the value in place within the
  // same transaction must not commit the checksum of the bytes it had.
  for (Database* db : {in_place.get(), buffered.db.get()}) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(chunk_spec()).value();
      ASSERT_TRUE(table.insert(key12(1), std::vector<std::uint8_t>(20000, 1)));
      ASSERT_TRUE(table.insert(key12(1), std::vector<std::uint8_t>(15000, 2)));
    }
    ASSERT_TRUE(txn.commit());
  }
  ASSERT_EQ(in_place->page_manager().latest_slot(), buffered.db->page_manager().latest_slot());
  expect_checksums_verify(*in_place);
  for (int round = 0; round < 40; ++round) {
    const bool abort = round % 9 == 8;
    std::vector<std::pair<std::uint64_t, std::size_t>> puts;
    std::vector<std::uint64_t> removes;
    for (int i = 0; i < 60; ++i) {
      const std::uint64_t k = rng() % 400;
      if (rng() % 4 == 0) {
        removes.push_back(k);
      } else {
        // Mostly small pairs, some that fill a page or several.
        puts.emplace_back(k, rng() % 8 == 0 ? 3000 + rng() % 40000 : 1 + rng() % 300);
      }
    }
    for (Database* db : {in_place.get(), buffered.db.get()}) {
      WriteTransaction txn = db->begin_write().value();
      {
        Table table = txn.open_table(chunk_spec()).value();
        for (const auto& [k, size] : puts) {
          ASSERT_TRUE(table.insert(key12(k), std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(k + size))));
        }
        for (const std::uint64_t k : removes) ASSERT_TRUE(table.remove(key12(k)));
      }
      if (abort) {
        ASSERT_TRUE(txn.abort());
      } else {
        ASSERT_TRUE(txn.commit());
      }
    }
    ASSERT_EQ(in_place->page_manager().latest_slot(), buffered.db->page_manager().latest_slot()) << round;
    ASSERT_EQ(in_place->page_manager().free_blocks(), buffered.db->page_manager().free_blocks()) << round;
  }
  expect_checksums_verify(*in_place);
}

// A leaf of a value a page or more long has its checksum noted at the insert, the one the commit then gives it; a
// smaller value's leaf has none (hashing the leaf at every small insert would cost more than the commit's look).
TEST(DatabaseOpen, InsertNotesTheChecksumOfALeafOfAPageLongValue) {
  struct Case {
    std::size_t size;
    bool noted;
  };
  for (const Case c : {Case{4095, false}, Case{4096, true}, Case{20000, true}}) {
    auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
    ASSERT_EQ(db->page_manager().page_size(), 4096u);
    std::optional<Checksum> noted;
    {
      WriteTransaction txn = db->begin_write().value();
      {
        Table table = txn.open_table(chunk_spec()).value();
        ASSERT_TRUE(table.insert(key12(1), std::vector<std::uint8_t>(c.size, 5)));
        noted = db->page_manager().noted_checksum(table.root()->root);
      }
      ASSERT_TRUE(txn.commit());
    }
    const auto committed = db->begin_read().open_table(chunk_spec()).value()->root();
    ASSERT_TRUE(committed.has_value());
    EXPECT_EQ(noted, c.noted ? std::optional(committed->checksum) : std::nullopt) << c.size;
  }
}

// The same for a range and the pairs it hands out: they keep the snapshot once its transaction and table are gone,
// both the pair already in hand and the ones the range reaches later.
TEST(DatabaseOpen, RangeReadInPlaceOutlivesItsReadTransactionUnchanged) {
  auto db = Database::open(std::make_unique<InMemoryBackend>()).value();
  const auto write = [&](const std::string& value) {
    WriteTransaction txn = db->begin_write().value();
    {
      Table table = txn.open_table(chunk_spec()).value();
      for (std::uint64_t k = 1; k <= 2; ++k) ASSERT_TRUE(table.insert(key12(k), bytes_of(value)));
    }
    ASSERT_TRUE(txn.commit());
  };
  write("first");
  std::optional<TreeRange> range;
  std::optional<std::pair<ValueGuard, ValueGuard>> pair;
  {
    ReadTransaction read = db->begin_read();
    range = read.open_table(chunk_spec()).value()->range().value();
    pair = range->next_pair().value();
  }
  for (int i = 0; i < 8; ++i) write("replaced " + std::to_string(i));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(str(pair->second.value()), "first");
  const auto second = range->next_pair().value();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(str(second->second.value()), "first");
  EXPECT_FALSE(range->next_pair().value().has_value());
}

TEST(Transactions, WriteCommitAndReadBack) {
  TestDb t;
  std::map<std::uint64_t, std::string> model;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<std::uint64_t, std::string>> pairs;
    for (std::uint64_t i = 0; i < 400; ++i) {
      const std::uint64_t k = (i * 7919 + round * 31) % 1000;
      pairs.emplace_back(k, std::string(10 + (k * round) % 300, static_cast<char>('a' + round)));
      model[k] = pairs.back().second;
    }
    t.put_all(pairs);
    expect_checksums_verify(*t.db);
  }
  ReadTransaction read = t.db->begin_read();
  auto table = read.open_table(chunk_spec()).value();
  ASSERT_TRUE(table.has_value());
  auto range = table->range().value();
  auto it = model.begin();
  while (auto entry = range.next().value()) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(entry->key_bytes().size(), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(entry->key_bytes().begin(), entry->key_bytes().end()), key12(it->first));
    EXPECT_EQ(str(entry->value_bytes()), it->second);
    ++it;
  }
  EXPECT_EQ(it, model.end());
}

}  // namespace
}  // namespace velk
