/*
 * Gives database tests a store whose bytes survive closing and reopening, plus keys, table shapes
 * and a checksum check. TestDb keeps the disk in a shared pointer and opens each Database over a
 * new TestBackend on it. put_all and get each run their own transaction on the chunk table, and
 * expect_checksums_verify walks what the latest commit reaches.
 */
#pragma once
// Shared by the database tests: a database over a TestBackend whose bytes outlive it, table shapes and helpers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velk/database/db.h"
#include "velk/database/repair.h"
#include "velk/page_store/test_backend.h"

namespace velk::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A 12-byte key from a number (big-endian, so numeric order is key order).
inline std::vector<std::uint8_t> key12(std::uint64_t i) {
  // Bytes 4 to 11 hold the number and the first four stay zero. For 258, k[11] is 2 and k[10] is
  // 1.
  std::vector<std::uint8_t> k(12, 0);
  for (int b = 0; b < 8; ++b) k[11 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

inline TableSpec chunk_spec() {
  return TableSpec{"SavedChunk", array_type_name(12), 12, TypeName::byte_slice(), std::nullopt};
}
inline TableSpec region_spec() {
  return TableSpec{"SavedRegion", array_type_name(16), 16, TypeName::byte_slice(), std::nullopt};
}
inline TableSpec dirtiness_spec() {
  return TableSpec{"SavedRegionDirtiness", array_type_name(16), 16, array_type_name(1), 1};
}

struct TestDb {
  explicit TestDb(OpenSettings settings = {}) : settings(std::move(settings)) { reopen(); }
  void reopen() {
    // The old database is closed before the same disk is opened again. A failed ASSERT_TRUE
    // returns from this function and leaves db null.
    db.reset();
    auto opened = Database::open(std::make_unique<TestBackend>(disk), settings);
    ASSERT_TRUE(opened) << debug(opened.error());
    db = std::move(opened).value();
  }
  // Inserts key12(i) -> value for each i in one committed transaction.
  void put_all(const std::vector<std::pair<std::uint64_t, std::string>>& pairs) {
    WriteTransaction txn = db->begin_write().value();
    {
      // The inner scope closes the table before the commit, which asserts that no table is open.
      Table table = txn.open_table(chunk_spec()).value();
      for (const auto& [i, value] : pairs) ASSERT_TRUE(table.insert(key12(i), bytes_of(value)));
    }
    ASSERT_TRUE(txn.commit());
  }
  std::optional<std::string> get(std::uint64_t i) {
    ReadTransaction read = db->begin_read();
    auto table = read.open_table(chunk_spec()).value();
    // A missing table and a missing key both give none, so a test cannot tell them apart here.
    if (!table) return std::nullopt;
    auto found = table->get(key12(i)).value();
    if (!found) return std::nullopt;
    return str(found->value());
  }

  OpenSettings settings;
  std::shared_ptr<TestBackend::Disk> disk = std::make_shared<TestBackend::Disk>();
  std::shared_ptr<Database> db;
};

// Every checksum reachable from the latest commit slot verifies: the table tree, each table, the freed tree.
inline void expect_checksums_verify(Database& db) {
  const CommitSlot slot = db.page_manager().latest_slot();
  auto& pages = *db.page_store();
  for (const auto& root : {slot.user_root, slot.system_root}) {
    if (!root) continue;
    // The table tree is verified before it is walked, because the walk takes each table's root and
    // checksum from its definitions.
    ASSERT_TRUE(verify_tree_checksums(pages, root->root, root->checksum, tree_store::TABLE_TREE_TYPES).value());
    auto range = tree_store::TreeRange::all(root->root, tree_store::TABLE_TREE_TYPES, db.page_store()).value();
    while (auto entry = range.next().value()) {
      const auto definition = TableDefinition::from_bytes(entry->value_bytes()).value();
      // A table without a root has no pages to verify.
      if (!definition.root) continue;
      const tree_store::TreeTypes types{definition.key_width, definition.value_width, tree_store::KeyOrder::Bytes};
      EXPECT_TRUE(verify_tree_checksums(pages, definition.root->root, definition.root->checksum, types).value())
          << str(entry->key_bytes());
    }
  }
  if (slot.freed_root) {
    EXPECT_TRUE(verify_tree_checksums(pages, slot.freed_root->root, slot.freed_root->checksum,
                                      tree_store::FREED_TREE_TYPES)
                    .value());
  }
}

}  // namespace velk::testing
