#include "velk/database/transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velk/database/db.h"
#include "velk/database/test_util.h"
#include "velk/page_store/bytes.h"

namespace velk {
namespace {

using namespace velk::testing;

// The transaction ids of the latest commit's freed-tree entries, in key order.
std::vector<FreedTreeKey> freed_keys(Database& db) {
  std::vector<FreedTreeKey> keys;
  const auto root = db.page_manager().latest_slot().freed_root;
  if (!root) return keys;
  auto range = tree_store::TreeRange::all(root->root, tree_store::FREED_TREE_TYPES, db.page_store()).value();
  while (auto entry = range.next().value()) keys.push_back(FreedTreeKey::from_bytes(entry->key_bytes()));
  return keys;
}

std::vector<std::pair<std::uint64_t, std::string>> numbered(std::uint64_t n, std::string_view value) {
  std::vector<std::pair<std::uint64_t, std::string>> pairs;
  for (std::uint64_t i = 0; i < n; ++i) pairs.emplace_back(i, std::string(value) + std::to_string(i));
  return pairs;
}

TEST(Transactions, ReaderKeepsItsSnapshotAndPinsFreedEntries) {
  TestDb t;
  t.put_all(numbered(300, std::string(100, 'a')));  // id 2
  ReadTransaction reader = t.db->begin_read();
  EXPECT_EQ(reader.transaction_id(), TransactionId{2});
  auto snapshot = reader.open_table(chunk_spec()).value();
  t.put_all(numbered(300, std::string(100, 'b')));  // id 3 replaces every leaf
  t.put_all(numbered(300, std::string(100, 'c')));  // id 4
  EXPECT_EQ(str(snapshot->get(key12(5)).value()->value()), std::string(100, 'a') + "5");
  EXPECT_EQ(t.get(5), std::string(100, 'c') + "5");
  EXPECT_EQ((t.db->tracker().live_reads()), (std::map<TransactionId, std::uint64_t>{{TransactionId{2}, 1}}));
  // Entries of 3 and 4 are at or above the reader's id: kept.
  std::set<std::uint64_t> ids;
  for (const auto& key : freed_keys(*t.db)) ids.insert(key.transaction_id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{3, 4}));
  snapshot.reset();
  reader = t.db->begin_read();  // the registration on 2 ends, one on 4 begins
  EXPECT_EQ((t.db->tracker().live_reads()), (std::map<TransactionId, std::uint64_t>{{TransactionId{4}, 1}}));
  { ReadTransaction gone = std::move(reader); }
  EXPECT_TRUE(t.db->tracker().live_reads().empty());
  t.put_all(numbered(300, std::string(100, 'd')));  // id 5: no reader, so everything older is released
  ids.clear();
  for (const auto& key : freed_keys(*t.db)) ids.insert(key.transaction_id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{5}));
  expect_checksums_verify(*t.db);
}

TEST(Transactions, SecondWriterWaitsForTheFirstToDrop) {
  TestDb t;
  std::atomic<bool> first_dropped{false};
  std::optional<WriteTransaction> first(t.db->begin_write().value());
  const TransactionId first_id = first->transaction_id();
  std::thread second([&] {
    WriteTransaction txn = t.db->begin_write().value();
    EXPECT_TRUE(first_dropped.load());
    EXPECT_EQ(txn.transaction_id().id, first_id.id + 1);
  });
  first_dropped = true;
  first.reset();
  second.join();
}

TEST(Transactions, UncommittedDropFreesEverythingItAllocated) {
  TestDb t;
  t.put_all(numbered(50, "base"));
  const auto free_before = t.db->page_manager().free_blocks();
  {
    WriteTransaction txn = t.db->begin_write().value();
    Table table = txn.open_table(region_spec()).value();
    for (std::uint64_t i = 0; i < 500; ++i) {
      std::vector<std::uint8_t> key(16, static_cast<std::uint8_t>(i));
      key[0] = static_cast<std::uint8_t>(i >> 8);
      ASSERT_TRUE(table.insert(key, std::vector<std::uint8_t>(300, 7)));
    }
    Table chunks = txn.open_table(chunk_spec()).value();
    ASSERT_TRUE(chunks.insert(key12(3), bytes_of("changed")));
  }
  EXPECT_EQ(t.db->page_manager().free_blocks(), free_before);
  ReadTransaction read = t.db->begin_read();
  EXPECT_FALSE(read.open_table(region_spec()).value().has_value());
  EXPECT_EQ(t.get(3), "base3");
  // The next writer starts from the last commit.
  WriteTransaction next = t.db->begin_write().value();
  EXPECT_EQ(next.transaction_id(), TransactionId{4});
}

TEST(Transactions, ExplicitAbortDiscardsAndACommittedDropRollsNothingBack) {
  TestDb t;
  {
    WriteTransaction txn = t.db->begin_write().value();
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(1), bytes_of("x"))); }
    ASSERT_TRUE(txn.abort());
  }
  EXPECT_EQ(t.get(1), std::nullopt);
  t.put_all({{1, "y"}});
  EXPECT_EQ(t.get(1), "y");
}

TEST(Transactions, ClosedTableReopenedInTheSameTransactionSeesItsStagedRoot) {
  TestDb t;
  WriteTransaction txn = t.db->begin_write().value();
  {
    const std::uint32_t opened_line = __LINE__ + 1;
    Table table = txn.open_table(chunk_spec()).value();
    ASSERT_TRUE(table.insert(key12(1), bytes_of("one")));
    auto again = txn.open_table(chunk_spec());
    ASSERT_FALSE(again);
    const auto* open = std::get_if<TableError::TableAlreadyOpen>(&again.error().value);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->table, "SavedChunk");
    // The error names where the open table was opened: the caller's file and line, not the declaration's.
    EXPECT_EQ(open->location.file, __FILE__);
    EXPECT_EQ(open->location.line, opened_line);
  }
  std::optional<BtreeRoot> first_root;
  {
    Table table = txn.open_table(chunk_spec()).value();
    first_root = table.root();
    ASSERT_TRUE(first_root.has_value());
    EXPECT_EQ(str(table.get(key12(1)).value()->value()), "one");
    ASSERT_TRUE(table.insert(key12(2), bytes_of("two")));
  }
  const auto staged = txn.staged_roots();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].first, "SavedChunk");
  EXPECT_NE(staged[0].second, std::nullopt);
  {
    Table table = txn.open_table(chunk_spec()).value();
    ASSERT_TRUE(table.remove(key12(1)));
    ASSERT_TRUE(table.remove(key12(2)));
  }
  EXPECT_EQ(txn.staged_roots()[0].second, std::nullopt);  // an emptied table stages no root
  ASSERT_TRUE(txn.commit());
  ReadTransaction read = t.db->begin_read();
  auto table = read.open_table(chunk_spec()).value();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->root(), std::nullopt);
  EXPECT_FALSE(table->get(key12(1)).value().has_value());
}

TEST(Transactions, EmptyCommitWritesANewSlotAndKeepsTheRoots) {
  TestDb t;
  t.put_all({{1, "a"}});
  const CommitSlot before = t.db->page_manager().latest_slot();
  { ASSERT_TRUE(t.db->begin_write().value().commit()); }
  const CommitSlot after = t.db->page_manager().latest_slot();
  EXPECT_EQ(after.transaction_id.id, before.transaction_id.id + 1);
  EXPECT_EQ(after.user_root, before.user_root);
  EXPECT_EQ(after.system_root, before.system_root);
}

TEST(Transactions, FreedPagesAreRecordedAHundredPerEntryFromTheEnd) {
  TestDb t;
  // 250 separate one-leaf tables: replacing the value in each frees 250 committed leaves.
  auto spec_of = [](int i) {
    TableSpec spec = chunk_spec();
    spec.name = "t" + std::to_string(i);
    return spec;
  };
  {
    WriteTransaction txn = t.db->begin_write().value();
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(txn.open_table(spec_of(i)).value().insert(key12(0), bytes_of("v")));
    ASSERT_TRUE(txn.commit());
  }
  ReadTransaction pin = t.db->begin_read();  // keeps this transaction's entries after the next commit
  WriteTransaction txn = t.db->begin_write().value();
  const TransactionId id = txn.transaction_id();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(txn.open_table(spec_of(i)).value().insert(key12(0), bytes_of("w")));
  std::vector<PageNumber> freed = txn.freed_pages();
  ASSERT_GE(freed.size(), 250u);
  ASSERT_TRUE(txn.commit());
  std::vector<std::pair<FreedTreeKey, std::vector<PageNumber>>> entries;
  const auto root = t.db->page_manager().latest_slot().freed_root;
  auto range = tree_store::TreeRange::all(root->root, tree_store::FREED_TREE_TYPES, t.db->page_store()).value();
  while (auto entry = range.next().value()) {
    const auto key = FreedTreeKey::from_bytes(entry->key_bytes());
    if (key.transaction_id != id.id) continue;
    EXPECT_EQ(entry->value_bytes().size(), FREED_TREE_VALUE_SIZE);
    entries.emplace_back(key, freed_pages_from_value(entry->value_bytes()).value());
    const auto value = entry->value_bytes();
    const std::size_t used = 2 + 8 * entries.back().second.size();
    EXPECT_TRUE(std::all_of(value.begin() + static_cast<std::ptrdiff_t>(used), value.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  // The table-tree edits of the commit free pages too; the user tables' 250 leaves come first in the list.
  const std::size_t total = freed.size();
  ASSERT_GE(entries.size(), 3u);
  std::vector<PageNumber> stored;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    stored.insert(stored.end(), it->second.begin(), it->second.end());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first.page_list_index, i);
    if (i + 1 < entries.size()) {
      EXPECT_EQ(entries[i].second.size(), 100u);
    }
  }
  ASSERT_GE(stored.size(), total);
  EXPECT_TRUE(std::equal(freed.begin(), freed.end(), stored.begin()));
}

TEST(Transactions, NonDurableCommitsAreRegisteredUntilTheNextDurableOne) {
  TestDb t;
  t.put_all({{1, "durable"}});  // id 2
  const auto syncs_before = t.disk->calls(TestBackend::Op::SyncData);
  for (const char* value : {"four", "five"}) {
    WriteTransaction txn = t.db->begin_write().value();
    txn.set_durability(Durability::NoSync);
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(1), bytes_of(value))); }
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(t.disk->calls(TestBackend::Op::SyncData), syncs_before);
  EXPECT_EQ(t.db->tracker().non_durable_commits(), (std::vector<TransactionId>{{3}, {4}}));
  EXPECT_EQ((t.db->tracker().live_reads()),
            (std::map<TransactionId, std::uint64_t>{{TransactionId{2}, 1}, {TransactionId{3}, 1}}));
  EXPECT_EQ(t.get(1), "five");
  EXPECT_EQ(t.db->begin_read().transaction_id(), TransactionId{4});
  // Storage still holds the durable commit.
  EXPECT_EQ(DatabaseHeader::from_bytes(t.disk->bytes()).first.primary().transaction_id, TransactionId{2});
  t.put_all({{2, "x"}});  // id 5
  EXPECT_TRUE(t.db->tracker().non_durable_commits().empty());
  EXPECT_TRUE(t.db->tracker().live_reads().empty());
  expect_checksums_verify(*t.db);
}

TEST(Transactions, DurabilityChoosesTheSyncs) {
  struct Case {
    Durability durability;
    std::vector<bool> syncs;  // the eventual flag of each sync of the commit
  };
  const Case cases[] = {{Durability::FullSync, {false}},
                        {Durability::LazySync, {true}},
                        {Durability::TwoPhase, {false, false}},
                        {Durability::NoSync, {}}};
  for (const auto& c : cases) {
    TestDb t;
    WriteTransaction txn = t.db->begin_write().value();
    EXPECT_EQ(txn.durability(), Durability::FullSync);
    txn.set_durability(c.durability);
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(1), bytes_of("v"))); }
    const std::size_t before = t.disk->sync_flags().size();
    ASSERT_TRUE(txn.commit());
    const auto flags = t.disk->sync_flags();
    EXPECT_EQ(std::vector<bool>(flags.begin() + static_cast<std::ptrdiff_t>(before), flags.end()), c.syncs)
        << static_cast<int>(c.durability);
    EXPECT_EQ(t.get(1), "v");
  }
}

TEST(Transactions, ValueOverTheLimitIsRefused) {
  TestDb t;
  WriteTransaction txn = t.db->begin_write().value();
  Table table = txn.open_table(chunk_spec()).value();
  // Only the length is looked at: a span over a small buffer with an oversized length is never read.
  static const std::uint8_t byte = 0;
  auto result = table.insert(key12(1), std::span<const std::uint8_t>(&byte, MAX_VALUE_LENGTH + 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StorageError::value_too_large(MAX_VALUE_LENGTH + 1));
}

// A commit that fails after it returned old freed pages must not return them again: the store refuses commits
// until it is reopened, and the reopen repairs it.
TEST(CommitFailure, PoisonsTheStoreWithoutADoubleFree) {
  TestDb t;
  t.put_all(numbered(200, std::string(200, 'a')));
  t.put_all(numbered(200, std::string(200, 'b')));  // freed-tree entries of this transaction
  t.disk->fail(TestBackend::Op::Write);
  {
    WriteTransaction txn = t.db->begin_write().value();
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(1), bytes_of("lost"))); }
    auto committed = txn.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().storage, StorageError::io(TestBackend::injected_error()));
  }
  t.disk->heal();
  EXPECT_TRUE(t.db->page_manager().needs_recovery());
  // Later transactions still read and write, but their commits are refused before they free anything.
  for (int i = 0; i < 2; ++i) {
    WriteTransaction txn = t.db->begin_write().value();
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(2), bytes_of("refused"))); }
    auto committed = txn.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().storage, needs_recovery_error());
  }
}

// The same when the failure comes from the freed tree's own edit, after the commit returned old freed pages to the
// allocator: the page manager never saw a failed write, so only the transaction can mark the store.
TEST(CommitFailure, FailedFreedTreeEditPoisonsTheStore) {
  OpenSettings settings;
  settings.write_buffer_bytes = 4096;  // the freed tree's second new page spills the first to the backend
  TestDb t(settings);
  t.put_all(numbered(200, std::string(200, 'a')));
  {
    ReadTransaction held = t.db->begin_read();  // keeps every later transaction's freed pages listed
    for (char c = 'b'; c < 'n'; ++c) t.put_all(numbered(200, std::string(200, c)));
  }
  const auto before = t.db->page_manager().free_blocks();
  t.disk->fail(TestBackend::Op::Write);
  {
    WriteTransaction txn = t.db->begin_write().value();  // nothing to write but the freed tree's release
    auto committed = txn.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().storage, StorageError::io(TestBackend::injected_error()));
  }
  t.disk->heal();
  EXPECT_NE(t.db->page_manager().free_blocks(), before);  // old freed pages went back before the edit failed
  EXPECT_TRUE(t.db->page_manager().needs_recovery());
  WriteTransaction txn = t.db->begin_write().value();
  auto refused = txn.commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().storage, needs_recovery_error());
}

// An explicit abort on a store that a failed commit poisoned answers the error; it does not stop the program.
TEST(CommitFailure, AbortAfterAPoisoningCommitAnswersAnError) {
  TestDb t;
  t.put_all(numbered(50, "a"));
  t.disk->fail(TestBackend::Op::Write);
  {
    WriteTransaction txn = t.db->begin_write().value();
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(1), bytes_of("lost"))); }
    ASSERT_FALSE(txn.commit());
  }
  t.disk->heal();
  ASSERT_TRUE(t.db->page_manager().needs_recovery());
  WriteTransaction txn = t.db->begin_write().value();
  { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(2), bytes_of("dropped"))); }
  auto aborted = txn.abort();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), needs_recovery_error());
  // The writer slot was handed back.
  EXPECT_TRUE(t.db->begin_write());
}

TEST(CommitFailure, FailedEditPoisonsTheTransactionAndCommitRollsBack) {
  OpenSettings settings;
  settings.read_cache_bytes = 4096;  // committed pages come from the backend
  TestDb t(settings);
  t.put_all(numbered(300, std::string(100, 'k')));
  const auto free_before = t.db->page_manager().free_blocks();
  {
    WriteTransaction txn = t.db->begin_write().value();
    Table table = txn.open_table(chunk_spec()).value();
    ASSERT_TRUE(table.insert(key12(0), bytes_of("changed")));
    t.disk->fail(TestBackend::Op::Read);
    auto result = table.insert(key12(299), bytes_of("fails"));
    ASSERT_FALSE(result);
    const StorageError first = result.error();
    t.disk->heal();
    // Every later edit answers the same error, though the backend works again.
    auto again = table.insert(key12(1), bytes_of("small"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first);
    { Table gone = std::move(table); }
    auto committed = txn.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().storage, first);
  }
  EXPECT_FALSE(t.db->page_manager().needs_recovery());
  EXPECT_EQ(t.db->page_manager().free_blocks(), free_before);
  EXPECT_EQ(t.get(0), std::string(100, 'k') + "0");
  t.put_all({{2, "after"}});
  EXPECT_EQ(t.get(2), "after");
  expect_checksums_verify(*t.db);
}

TEST(Close, RunsOnceWhenTheLastHolderGoes) {
  TestDb t;
  t.put_all({{1, "one"}});
  auto recovery_bit = [&] { return DatabaseHeader::from_bytes(t.disk->bytes()).first.recovery_required; };
  std::shared_ptr<Database> a = t.db, b = t.db;
  ReadTransaction reader = t.db->begin_read();
  t.db.reset();
  a.reset();
  EXPECT_TRUE(recovery_bit());
  b.reset();
  EXPECT_TRUE(recovery_bit());
  // The transaction alone keeps the store open and usable.
  auto table = reader.open_table(chunk_spec()).value();
  EXPECT_EQ(str(table->get(key12(1)).value()->value()), "one");
  const auto syncs = t.disk->calls(TestBackend::Op::SyncData);
  { ReadTransaction last = std::move(reader); }
  EXPECT_TRUE(recovery_bit());  // the table still holds the snapshot
  table.reset();
  EXPECT_FALSE(recovery_bit());
  const auto close_syncs = t.disk->calls(TestBackend::Op::SyncData) - syncs;
  EXPECT_EQ(close_syncs, 2u);
  // Reopened cleanly: no repair, the data is there.
  int repairs = 0;
  t.settings.repair_callback = [&](RepairProgress&) { ++repairs; };
  t.reopen();
  EXPECT_EQ(repairs, 0);
  EXPECT_EQ(t.get(1), "one");
}

}  // namespace
}  // namespace velk
