#include "velk/database/repair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "velk/database/test_util.h"
#include "velk/page_store/bytes.h"
#include "velk/tree_store/within_seconds.h"

namespace velk {
namespace {

using namespace velk::testing;
using tree_store::within_seconds;

// Opens a copy of the given bytes (as a store found after a crash), recording the repair callback's progress.
struct Reopened {
  explicit Reopened(std::vector<std::uint8_t> bytes, std::optional<double> abort_at = std::nullopt) {
    disk->set_bytes(std::move(bytes));
    OpenSettings settings;
    settings.repair_callback = [this, abort_at](RepairProgress& p) {
      progress.push_back(p.progress);
      if (abort_at && *abort_at == p.progress) p.aborted = true;
    };
    auto opened = Database::open(std::make_unique<TestBackend>(disk), settings);
    if (opened) {
      db = std::move(opened).value();
    } else {
      error = std::move(opened).error();
    }
  }
  std::map<std::uint64_t, std::string> contents() {
    std::map<std::uint64_t, std::string> out;
    ReadTransaction read = db->begin_read();
    auto table = read.open_table(chunk_spec()).value();
    if (!table) return out;
    auto range = table->range().value();
    while (auto entry = range.next().value()) {
      std::uint64_t k = 0;
      for (std::size_t i = 4; i < 12; ++i) k = (k << 8) | entry->key_bytes()[i];
      out[k] = str(entry->value_bytes());
    }
    return out;
  }

  std::shared_ptr<TestBackend::Disk> disk = std::make_shared<TestBackend::Disk>();
  std::vector<double> progress;
  std::shared_ptr<Database> db;
  std::optional<DatabaseError> error;
};

// Flips one byte inside the used part of the page a commit slot's user root names.
// Creates a persistent savepoint in a transaction of its own and commits it.
SavepointId commit_savepoint(TestDb& t) {
  WriteTransaction txn = t.db->begin_write().value();
  const SavepointId id = txn.persistent_savepoint().value();
  EXPECT_TRUE(txn.commit());
  return id;
}

void damage_user_root(std::vector<std::uint8_t>& bytes, Database& db, const CommitSlot& slot) {
  const std::uint64_t offset = db.page_manager().page_offset(slot.user_root->root);
  bytes[offset + 5] ^= 0x40;
}

TEST(Reopen, CleanCloseLoadsTheStoredAllocatorState) {
  TestDb t;
  t.put_all({{1, "one"}, {2, std::string(9000, 'x')}});
  const auto free_before = t.db->page_manager().free_blocks();
  int repairs = 0;
  t.settings.repair_callback = [&](RepairProgress&) { ++repairs; };
  t.reopen();
  EXPECT_EQ(repairs, 0);
  EXPECT_EQ(t.db->page_manager().free_blocks(), free_before);
  EXPECT_EQ(t.get(2), std::string(9000, 'x'));
  t.put_all({{3, "three"}});
  expect_checksums_verify(*t.db);
}

TEST(Repair, StoreNotClosedIsRepairedAndCommittedAgain) {
  TestDb t;
  t.put_all({{1, "one"}, {2, std::string(9000, 'x')}});
  t.put_all({{1, "uno"}});
  { WriteTransaction uncommitted = t.db->begin_write().value(); }
  const CommitSlot latest = t.db->page_manager().latest_slot();
  Reopened r(t.disk->bytes());
  ASSERT_TRUE(r.db) << debug(*r.error);
  EXPECT_EQ(r.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(r.contents(), (std::map<std::uint64_t, std::string>{{1, "uno"}, {2, std::string(9000, 'x')}}));
  const CommitSlot repaired = r.db->page_manager().latest_slot();
  EXPECT_EQ(repaired.transaction_id.id, latest.transaction_id.id + 1);
  EXPECT_EQ(repaired.user_root, latest.user_root);
  EXPECT_TRUE(DatabaseHeader::from_bytes(r.disk->bytes()).first.recovery_required);  // open again
  expect_checksums_verify(*r.db);
  // The repaired store takes new commits and closes cleanly.
  {
    WriteTransaction txn = r.db->begin_write().value();
    { ASSERT_TRUE(txn.open_table(chunk_spec()).value().insert(key12(3), bytes_of("three"))); }
    ASSERT_TRUE(txn.commit());
  }
  r.db.reset();
  EXPECT_FALSE(DatabaseHeader::from_bytes(r.disk->bytes()).first.recovery_required);
}

TEST(Repair, CorruptPrimaryRootFallsBackToTheOtherSlot) {
  TestDb t;
  t.put_all({{1, "first"}});
  const CommitSlot previous = t.db->page_manager().latest_slot();
  t.put_all({{1, "second"}});
  auto bytes = t.disk->bytes();
  damage_user_root(bytes, *t.db, t.db->page_manager().latest_slot());
  Reopened r(bytes);
  ASSERT_TRUE(r.db) << debug(*r.error);
  EXPECT_EQ(r.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(r.contents(), (std::map<std::uint64_t, std::string>{{1, "first"}}));
  EXPECT_EQ(r.db->page_manager().latest_slot().transaction_id.id, previous.transaction_id.id + 1);
  expect_checksums_verify(*r.db);
}

// A leaf without pairs is never written, so a root that is one counts as a mismatch, whatever checksum its slot
// holds: here the one over the 257 bytes its first four bytes would claim as used.
TEST(Repair, ZeroPairLeafRootIsAMismatch) {
  TestDb t;
  t.put_all({{1, "first"}});
  t.put_all({{1, "second"}});
  auto bytes = t.disk->bytes();
  auto [header, check] = DatabaseHeader::from_bytes(bytes);
  ASSERT_FALSE(check.primary_slot_damaged);
  const std::uint64_t offset = t.db->page_manager().page_offset(header.primary().user_root->root);
  const auto page = std::span(bytes).subspan(offset, 4096);
  std::fill(page.begin(), page.end(), std::uint8_t{0});
  bytes[offset] = tree_store::LEAF;
  bytes[offset + 1] = 1;  // bytes 0-3 read as 257 when the pair count's last offset is looked up at n - 1
  header.primary().user_root->checksum = xxh3_checksum(std::span(bytes).subspan(offset, 257));
  const auto stored = header.to_bytes(true, false);
  std::copy(stored.begin(), stored.end(), bytes.begin());
  Reopened r(bytes);
  ASSERT_TRUE(r.db) << debug(*r.error);
  EXPECT_EQ(r.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(r.contents(), (std::map<std::uint64_t, std::string>{{1, "first"}}));
}

TEST(Repair, BothRootsCorruptFailsTheOpen) {
  TestDb t;
  t.put_all({{1, "first"}});
  const CommitSlot previous = t.db->page_manager().latest_slot();
  t.put_all({{1, "second"}});
  auto bytes = t.disk->bytes();
  damage_user_root(bytes, *t.db, t.db->page_manager().latest_slot());
  damage_user_root(bytes, *t.db, previous);
  Reopened r(bytes);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(display(*r.error), "DB corrupted: Failed to repair database. All roots are corrupted");
  EXPECT_EQ(r.disk->bytes(), bytes);  // repair wrote nothing
}

TEST(Repair, AbortedRepairFailsTheOpenAndWritesNothing) {
  TestDb t;
  t.put_all({{1, "one"}});
  const auto bytes = t.disk->bytes();
  for (double stage : {0.0, 0.6, 0.9}) {
    Reopened r(bytes, stage);
    ASSERT_TRUE(r.error.has_value()) << stage;
    EXPECT_EQ(*r.error, DatabaseError(DatabaseError::RepairAborted{}));
    EXPECT_EQ(display(*r.error), "Database repair aborted.");
    EXPECT_EQ(r.progress.back(), stage);
    EXPECT_EQ(r.disk->bytes(), bytes) << stage;
  }
}

TEST(Reopen, ForeignOrInconsistentHeadersAreCorrupted) {
  TestDb t;
  t.put_all({{1, "one"}});
  t.db.reset();
  const auto bytes = t.disk->bytes();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, OpenSettings&)> change;
  };
  const Case cases[] = {
      {"page size", [](auto&, OpenSettings& s) { s.page_size = 8192; }},
      {"truncated", [](auto& b, OpenSettings&) { b.resize(b.size() / 2); }},
      {"region geometry", [](auto& b, OpenSettings&) { store_u32(b, 16, 7); }},
  };
  for (const auto& c : cases) {
    auto changed = bytes;
    OpenSettings settings;
    c.change(changed, settings);
    auto disk = std::make_shared<TestBackend::Disk>();
    disk->set_bytes(changed);
    auto opened = Database::open(std::make_unique<TestBackend>(disk), settings);
    ASSERT_FALSE(opened) << c.name;
    const auto* storage = std::get_if<StorageError>(&opened.error().value);
    ASSERT_NE(storage, nullptr) << c.name;
    EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(storage->value)) << c.name;
  }
}

TEST(Repair, PagesReachedTwiceAreCorruptedNotAStop) {
  TestDb t;
  PageManager& manager = t.db->page_manager();
  manager.reset_allocators();
  const PageNumber page(0, 4, 0);
  ASSERT_TRUE(manager.mark_tree_allocated(std::vector<PageNumber>{page}, false));
  EXPECT_TRUE(manager.mark_tree_allocated(std::vector<PageNumber>{page}, true));
  EXPECT_FALSE(manager.mark_tree_allocated(std::vector<PageNumber>{page}, false));
  EXPECT_FALSE(manager.mark_tree_allocated(std::vector<PageNumber>{PageNumber(0, 2, 1)}, true));  // overlaps
  EXPECT_FALSE(manager.mark_tree_allocated(std::vector<PageNumber>{PageNumber(0, 9999, 0)}, true));
  EXPECT_FALSE(manager.mark_tree_allocated(std::vector<PageNumber>{PageNumber(7, 0, 0)}, true));
  t.db->page_manager().set_needs_recovery(true);  // the state was thrown away: no clean close
}

TEST(Savepoints, PersistentSavepointIsRegisteredAcrossReopenAndRepair) {
  TestDb t;
  t.put_all({{1, std::string(3000, 'a')}, {2, "two"}});  // id 2
  SavepointId id = 0;
  id = commit_savepoint(t);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(t.db->tracker().valid_savepoints(), std::set<SavepointId>{0});
  // While it lives, the freed-tree entries from its id on stay: the pages of state 2 are not reused.
  t.put_all({{1, std::string(3000, 'b')}});
  t.put_all({{1, std::string(3000, 'c')}});
  // After a crash the repair keeps the savepoint's pages and the open restores its registration.
  Reopened crashed(t.disk->bytes());
  ASSERT_TRUE(crashed.db) << debug(*crashed.error);
  EXPECT_EQ(crashed.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(crashed.db->tracker().valid_savepoints(), std::set<SavepointId>{0});
  EXPECT_EQ((crashed.db->tracker().live_reads()), (std::map<TransactionId, std::uint64_t>{{TransactionId{2}, 1}}));
  EXPECT_EQ(crashed.db->tracker().next_savepoint_id(), 1u);
  {
    WriteTransaction txn = crashed.db->begin_write().value();
    const SavepointRecord record = txn.get_persistent_savepoint(0).value();
    EXPECT_EQ(record.transaction_id, TransactionId{2});
    ReadTransaction unused = crashed.db->begin_read();
    // The savepoint's user tree is whole: every page of it verifies.
    EXPECT_TRUE(verify_tree_checksums(*crashed.db->page_store(), record.user_root->root, record.user_root->checksum,
                                      tree_store::TABLE_TREE_TYPES)
                    .value());
    for (const PageNumber& free : crashed.db->page_manager().free_blocks()) {
      EXPECT_NE(free, record.user_root->root);
    }
  }
  // Deleted and committed: the registration ends.
  t.reopen();
  EXPECT_EQ(t.db->tracker().valid_savepoints(), std::set<SavepointId>{0});
  {
    WriteTransaction txn = t.db->begin_write().value();
    EXPECT_EQ(txn.delete_persistent_savepoint(7).error(), SavepointError{SavepointError::InvalidSavepoint{}});
    ASSERT_TRUE(txn.delete_persistent_savepoint(0));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_TRUE(t.db->tracker().valid_savepoints().empty());
  EXPECT_TRUE(t.db->tracker().live_reads().empty());
}

TEST(Savepoints, CreatedInARolledBackTransactionVanishes) {
  TestDb t;
  t.put_all({{1, "one"}});
  for (const bool delete_it : {false, true}) {
    {
      WriteTransaction txn = t.db->begin_write().value();
      const SavepointId id = txn.persistent_savepoint().value();
      EXPECT_EQ(t.db->tracker().valid_savepoints().size(), 1u);
      // Deleted again in the same transaction: the rollback still ends its registration.
      if (delete_it) {
        ASSERT_TRUE(txn.delete_persistent_savepoint(id));
      }
    }
    EXPECT_TRUE(t.db->tracker().valid_savepoints().empty()) << delete_it;
    EXPECT_TRUE(t.db->tracker().live_reads().empty()) << delete_it;
  }
  {
    // Created and deleted in a committed transaction: released exactly once.
    WriteTransaction txn = t.db->begin_write().value();
    const SavepointId id = txn.persistent_savepoint().value();
    ASSERT_TRUE(txn.delete_persistent_savepoint(id));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_TRUE(t.db->tracker().valid_savepoints().empty());
  EXPECT_TRUE(t.db->tracker().live_reads().empty());
  WriteTransaction txn = t.db->begin_write().value();
  EXPECT_TRUE(txn.list_persistent_savepoints().value().empty());
  txn.set_durability(Durability::NoSync);
  EXPECT_EQ(txn.persistent_savepoint().error(), SavepointError{SavepointError::InvalidSavepoint{}});
}

std::uint64_t free_page_count(Database& db) {
  std::uint64_t n = 0;
  for (const PageNumber& block : db.page_manager().free_blocks()) n += block.page_count();
  return n;
}

TEST(Savepoints, RestoreBringsBackTheTablesAndKeepsTheAllocatorExact) {
  TestDb t;
  std::vector<std::pair<std::uint64_t, std::string>> first;
  for (std::uint64_t i = 0; i < 120; ++i) first.emplace_back(i, std::string(100 + i * 37 % 900, 'a'));
  t.put_all(first);
  SavepointId id = 0;
  id = commit_savepoint(t);
  std::vector<std::pair<std::uint64_t, std::string>> later;
  for (std::uint64_t i = 50; i < 200; ++i) later.emplace_back(i, std::string(20 + i % 300, 'z'));
  t.put_all(later);
  t.put_all({{7, "seven"}});
  {
    WriteTransaction txn = t.db->begin_write().value();
    { auto table = txn.open_table(chunk_spec()).value(); }
    EXPECT_EQ(txn.restore_savepoint(id).error(), SavepointError{SavepointError::InvalidSavepoint{}});
  }
  {
    WriteTransaction txn = t.db->begin_write().value();
    EXPECT_EQ(txn.restore_savepoint(id + 5).error(), SavepointError{SavepointError::InvalidSavepoint{}});
    ASSERT_TRUE(txn.restore_savepoint(id));
    ASSERT_TRUE(txn.commit());
  }
  expect_checksums_verify(*t.db);
  Reopened now(t.disk->bytes());
  ASSERT_TRUE(now.db) << debug(*now.error);
  std::map<std::uint64_t, std::string> expected(first.begin(), first.end());
  EXPECT_EQ(now.contents(), expected);
  // Repair rebuilds the allocator from what is reachable: the live store must agree page for page in count.
  EXPECT_EQ(free_page_count(*now.db), free_page_count(*t.db));
  // Once the savepoint is gone and later commits release its pages, nothing leaks.
  {
    WriteTransaction txn = t.db->begin_write().value();
    ASSERT_TRUE(txn.delete_persistent_savepoint(id));
    ASSERT_TRUE(txn.commit());
  }
  t.put_all({{1, "x"}});
  t.put_all({{1, "y"}});
  Reopened after(t.disk->bytes());
  ASSERT_TRUE(after.db) << debug(*after.error);
  EXPECT_EQ(free_page_count(*after.db), free_page_count(*t.db));
  expected[1] = "y";
  EXPECT_EQ(after.contents(), expected);
}

// Restoring one savepoint and then another in the same transaction: the pages the first restore gave up but the
// second brings back must not be recorded as freed, or later commits would reuse pages the tables still reach.
TEST(Savepoints, SecondRestoreInOneTransactionKeepsThePagesItBringsBack) {
  TestDb t;
  t.put_all({{1, "old"}});
  SavepointId older = 0;
  SavepointId newer = 0;
  older = commit_savepoint(t);
  std::vector<std::pair<std::uint64_t, std::string>> kept;
  for (std::uint64_t i = 0; i < 150; ++i) kept.emplace_back(i, std::string(100 + i % 200, 'k'));
  t.put_all(kept);
  newer = commit_savepoint(t);
  {
    WriteTransaction txn = t.db->begin_write().value();
    ASSERT_TRUE(txn.restore_savepoint(older));
    ASSERT_TRUE(txn.restore_savepoint(newer));
    ASSERT_TRUE(txn.commit());
  }
  {
    WriteTransaction txn = t.db->begin_write().value();
    ASSERT_TRUE(txn.delete_persistent_savepoint(older));
    ASSERT_TRUE(txn.delete_persistent_savepoint(newer));
    ASSERT_TRUE(txn.commit());
  }
  // Later commits release what earlier ones freed and allocate anew.
  for (std::uint64_t round = 0; round < 4; ++round) {
    std::vector<std::pair<std::uint64_t, std::string>> more;
    for (std::uint64_t i = 0; i < 60; ++i) more.emplace_back(1000 + round * 100 + i, std::string(300, 'n'));
    t.put_all(more);
  }
  for (const auto& [i, value] : kept) ASSERT_EQ(t.get(i), value) << i;
  expect_checksums_verify(*t.db);
  Reopened now(t.disk->bytes());
  ASSERT_TRUE(now.db) << debug(*now.error);
  EXPECT_EQ(free_page_count(*now.db), free_page_count(*t.db));
}

// A cleanly closed store is not verified at open; a listed savepoint id that its own table then cannot find (a
// damaged key) is refused as corrupted, not a stop.
TEST(Savepoints, DamagedSavepointKeyOfACleanStoreFailsTheOpen) {
  TestDb t;
  t.put_all({{1, "one"}});
  {
    WriteTransaction txn = t.db->begin_write().value();
    ASSERT_EQ(txn.persistent_savepoint().value(), 0u);
    ASSERT_EQ(txn.persistent_savepoint().value(), 1u);
    ASSERT_TRUE(txn.commit());
  }
  auto slot = std::make_shared<tree_store::RootSlot>();
  slot->root = t.db->page_manager().latest_slot().system_root;
  TableTree system(t.db->page_store(), slot, std::make_shared<tree_store::FreedPages>(),
                   std::make_shared<tree_store::EditFailure>());
  const auto definition = system.get_table_checked(savepoint_table_spec().name).value();
  ASSERT_TRUE(definition && definition->root);
  const std::uint64_t root = t.db->page_manager().page_offset(definition->root->root);
  t.db.reset();
  std::vector<std::uint8_t> bytes = t.disk->bytes();
  // Each record fills a leaf: the root is a branch over two leaves, whose one key follows the checksum and child
  // tables. Raising it sends the lookup of id 1 to the first leaf, while listing still walks both.
  ASSERT_EQ(bytes[root], tree_store::BRANCH);
  ASSERT_EQ(load_u16(bytes, root + 2), 1u);
  const std::uint64_t key = root + 8 + 16 * 2 + 8 * 2;
  ASSERT_EQ(load_u64(bytes, key), 0u);
  bytes[key] = 5;
  Reopened damaged(std::move(bytes));
  ASSERT_FALSE(damaged.db);
  const auto* storage = std::get_if<StorageError>(&damaged.error->value);
  ASSERT_NE(storage, nullptr) << debug(*damaged.error);
  EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(storage->value)) << debug(*damaged.error);
}

// A cleanly closed store is opened without a look at its checksums, so a damaged child pointer of a table's branch
// reaches the reads and edits of the table: a last child that is the branch itself, or a number that names no block
// of the store, is Corrupted for a point read, a range and an insert alike.
TEST(Reopen, DamagedChildPointersOfACleanStoreAreCorrupted) {
  TestDb t;
  std::vector<std::pair<std::uint64_t, std::string>> pairs;
  for (std::uint64_t i = 0; i < 200; ++i) pairs.emplace_back(i, std::string(100, 'v'));
  t.put_all(pairs);
  auto slot = std::make_shared<tree_store::RootSlot>();
  slot->root = t.db->page_manager().latest_slot().user_root;
  TableTree user(t.db->page_store(), slot, std::make_shared<tree_store::FreedPages>(),
                 std::make_shared<tree_store::EditFailure>());
  const auto definition = user.get_table_checked(chunk_spec().name).value();
  ASSERT_TRUE(definition && definition->root);
  const PageNumber root = definition->root->root;
  const std::uint64_t at = t.db->page_manager().page_offset(root);
  t.db.reset();
  const std::vector<std::uint8_t> bytes = t.disk->bytes();
  ASSERT_EQ(bytes[at], tree_store::BRANCH);
  const std::uint64_t keys = load_u16(bytes, at + 2);
  const std::uint64_t last_child = at + 8 + 16 * (keys + 1) + 8 * keys;

  // The answers of a point read and a range over the last child's keys, and of an insert among them.
  const auto answers = [&](const PageNumber child) {
    auto changed = bytes;
    store_u64(changed, last_child, child.to_le_u64());
    Reopened r(std::move(changed));
    if (!r.db) return std::vector<std::string>{debug(*r.error)};
    std::vector<std::string> out;
    const auto error_of = [](const auto& result) { return result ? std::string("no error") : debug(result.error()); };
    {
      ReadTransaction read = r.db->begin_read();
      auto table = read.open_table(chunk_spec()).value();
      out.push_back(error_of(table->get(key12(199))));
      out.push_back(error_of([&]() -> base::Result<void, StorageError> {
        auto range = BR_TRY(table->range());
        while (BR_TRY(range.next())) {
        }
        return {};
      }()));
    }
    WriteTransaction txn = r.db->begin_write().value();
    Table table = txn.open_table(chunk_spec()).value();
    out.push_back(error_of(table.insert(key12(1000), bytes_of("new"))));
    return out;
  };
  for (const PageNumber outside : {PageNumber(0, 5000, 0), PageNumber(0, 0, 25), PageNumber(3, 0, 0)}) {
    const std::string error = debug(StorageError::corrupted("Page " + to_string(outside) + " lies outside the store"));
    EXPECT_EQ(answers(outside), std::vector<std::string>(3, error));
  }
  within_seconds([&]() -> std::string {
    const std::string error = debug(tree_store::tree_too_deep(root));
    const auto got = answers(root);
    return got == std::vector<std::string>(3, error) ? "" : got[0] + " / " + got[1] + " / " + got[2];
  });
}

// The pages of a persistent savepoint's trees are recorded at repair without a look at their checksums: a branch of
// the savepoint's table that is its own last child fails the open with Corrupted instead of keeping the repair going.
TEST(Repair, SavepointTreeThatIsItsOwnChildFailsTheOpen) {
  TestDb t;
  std::vector<std::pair<std::uint64_t, std::string>> pairs;
  for (std::uint64_t i = 0; i < 200; ++i) pairs.emplace_back(i, std::string(100, 'a'));
  t.put_all(pairs);
  commit_savepoint(t);
  for (auto& pair : pairs) pair.second = std::string(100, 'b');
  t.put_all(pairs);  // the savepoint alone keeps the first table's pages
  WriteTransaction txn = t.db->begin_write().value();
  const SavepointRecord record = txn.get_persistent_savepoint(0).value();
  auto slot = std::make_shared<tree_store::RootSlot>();
  slot->root = record.user_root;
  TableTree user(t.db->page_store(), slot, std::make_shared<tree_store::FreedPages>(),
                 std::make_shared<tree_store::EditFailure>());
  const PageNumber root = user.get_table_checked(chunk_spec().name).value()->root->root;
  const std::uint64_t at = t.db->page_manager().page_offset(root);
  std::vector<std::uint8_t> bytes = t.disk->bytes();  // as found after a crash
  ASSERT_EQ(bytes[at], tree_store::BRANCH);
  const std::uint64_t keys = load_u16(bytes, at + 2);
  store_u64(bytes, at + 8 + 16 * (keys + 1) + 8 * keys, root.to_le_u64());
  within_seconds([&]() -> std::string {
    Reopened r(bytes);
    if (r.db) return "the open succeeded";
    const std::string expected = debug(DatabaseError(tree_store::tree_too_deep(root)));
    return debug(*r.error) == expected ? "" : debug(*r.error);
  });
}

// Random committed transactions (one of them storing a savepoint that a later one restores) with the bytes
// snapshotted at every write, resize and sync: each snapshot reopens (with repair) to the last committed state, or to
// the one being committed when the snapshot fell inside its commit.
TEST(CrashConsistency, EverySnapshotReopensToADurableState) {
  TestDb t;
  using State = std::map<std::uint64_t, std::string>;
  std::vector<State> committed{State{}};
  std::optional<State> in_flight;
  std::size_t snapshots = 0;
  const auto check = [&](std::span<const std::uint8_t> bytes) {
    ++snapshots;
    Reopened r(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(r.db) << debug(*r.error);
    const State found = r.contents();
    const bool matches = found == committed.back() || (in_flight && found == *in_flight);
    EXPECT_TRUE(matches) << "snapshot " << snapshots << " after commit " << committed.size() - 1;
    expect_checksums_verify(*r.db);
  };
  t.disk->on_write(check);
  t.disk->on_sync(check);
  const auto resizes = t.disk->calls(TestBackend::Op::SetLen);
  std::mt19937_64 rng(42);
  State model;
  std::optional<std::pair<SavepointId, State>> savepoint;
  bool restored = false;
  for (int txn_index = 0; txn_index < 24; ++txn_index) {
    State next = model;
    WriteTransaction txn = t.db->begin_write().value();
    std::optional<std::pair<SavepointId, State>> created;
    if (txn_index == 6) created.emplace(txn.persistent_savepoint().value(), model);
    if (txn_index == 14 && savepoint) {
      ASSERT_TRUE(txn.restore_savepoint(savepoint->first));
      next = savepoint->second;
      restored = true;
    }
    {
      Table table = txn.open_table(chunk_spec()).value();
      const int edits = 1 + static_cast<int>(rng() % 12);
      for (int e = 0; e < edits; ++e) {
        const std::uint64_t k = rng() % 60;
        if (rng() % 4 == 0) {
          ASSERT_TRUE(table.remove(key12(k)));
          next.erase(k);
        } else {
          const std::size_t len = rng() % 3 == 0 ? 20000 + rng() % 60000 : 1 + rng() % 200;
          std::string value(len, static_cast<char>('a' + rng() % 26));
          ASSERT_TRUE(table.insert(key12(k), bytes_of(value)));
          next[k] = value;
        }
      }
    }
    if (rng() % 5 == 0) continue;  // dropped uncommitted
    in_flight = next;
    ASSERT_TRUE(txn.commit());
    committed.push_back(next);
    in_flight.reset();
    model = next;
    if (created) savepoint = created;
  }
  EXPECT_TRUE(restored);
  EXPECT_GT(t.disk->calls(TestBackend::Op::SetLen), resizes);  // the store grew (and shrank) on the way
  t.db.reset();  // the clean close's writes are snapshotted too
  EXPECT_GT(snapshots, 50u);
}

// A crash inside the open that repairs a store: every write, resize and sync of the repairing open is snapshotted,
// and each snapshot reopens (repairing again) to the last commit. A transaction rolled back before the crash had
// grown the store, so the repair's commit shrinks it.
TEST(CrashConsistency, EverySnapshotOfARepairingOpenReopensToTheLastCommit) {
  TestDb t;
  t.put_all({{1, "one"}, {2, std::string(9000, 'x')}});
  t.put_all({{1, "uno"}});
  {
    WriteTransaction rolled_back = t.db->begin_write().value();
    Table table = rolled_back.open_table(chunk_spec()).value();
    for (std::uint64_t k = 10; k < 50; ++k) ASSERT_TRUE(table.insert(key12(k), bytes_of(std::string(30000, 'y'))));
  }
  const std::map<std::uint64_t, std::string> last{{1, "uno"}, {2, std::string(9000, 'x')}};
  const std::vector<std::uint8_t> crashed = t.disk->bytes();  // the store is still open: it needs repair

  std::size_t snapshots = 0;
  const auto check = [&](std::span<const std::uint8_t> bytes) {
    ++snapshots;
    Reopened again(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(again.db) << "snapshot " << snapshots << ": " << debug(*again.error);
    EXPECT_EQ(again.contents(), last) << "snapshot " << snapshots;
    expect_checksums_verify(*again.db);
  };
  auto disk = std::make_shared<TestBackend::Disk>();
  disk->set_bytes(crashed);
  disk->on_write(check);
  disk->on_sync(check);
  auto repaired = Database::open(std::make_unique<TestBackend>(disk));
  ASSERT_TRUE(repaired) << debug(repaired.error());
  EXPECT_GT(snapshots, 5u);
  EXPECT_LT(disk->bytes().size(), crashed.size());  // the repair's commit shrank the store
  const std::size_t during_open = snapshots;
  repaired.value().reset();  // and the clean close after it
  EXPECT_GT(snapshots, during_open);
}

}  // namespace
}  // namespace velk
