/*
 * Checks the stored forms of the database layer byte by byte, and the rules built on them.
 * Definitions, freed-tree entries and savepoint records are written, read back and then damaged to
 * see the reader refuse them. Table checks run both through real transactions, which store a
 * definition and reopen it with another spec, and on a table tree filled directly. The tracker
 * tests follow how reads, non-durable commits and savepoints share one count of registrations per
 * transaction.
 */
#include "velk/database/types.h"

#include <gtest/gtest.h>

#include "velk/database/savepoint.h"
#include "velk/database/test_util.h"
#include "velk/database/transaction_tracker.h"

namespace velk {
namespace {

using namespace velk::testing;

// The size is 48 fixed bytes, 1 + 7 for the key type \"[u8;12]\" and 1 + 5 for the value type
// \"&[u8]\".
TEST(TableDefinitionBytes, NewSavedChunkDefinitionIs62Bytes) {
  const auto bytes = chunk_spec().new_definition().to_bytes();
  std::vector<std::uint8_t> expected = {1, 0};
  expected.insert(expected.end(), 24, 0);
  // Bytes 26 to 47: key width present and 12, value width absent with its four bytes zero, both
  // alignments 1, then 8 as the stored length of the key type name, classification byte included.
  for (std::uint8_t b : {1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0}) expected.push_back(b);
  expected.push_back(1);
  for (char c : std::string_view("[u8;12]")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(1);
  for (char c : std::string_view("&[u8]")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 62u);
  EXPECT_EQ(TableDefinition::from_bytes(bytes).value(), chunk_spec().new_definition());
}

TEST(TableDefinitionBytes, RoundTripWithRootAndAnyPresentByte) {
  TableDefinition d = dirtiness_spec().new_definition();
  d.root = BtreeRoot{PageNumber(3, 77, 2), Checksum{0x1122334455667788, 0x99}};
  d.key_type.classification = TypeClassification::UserDefined;
  auto bytes = d.to_bytes();
  EXPECT_EQ(TableDefinition::from_bytes(bytes).value(), d);
  bytes[1] = 0x7F;  // any nonzero byte reads as present
  EXPECT_EQ(TableDefinition::from_bytes(bytes).value(), d);
}

TEST(TableDefinitionBytes, MalformedRecordsAreCorrupted) {
  const auto good = chunk_spec().new_definition().to_bytes();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // The good record has 62 bytes and n = 8. Length 60 fails as 48 + 60 + 1 is 109; cutting to 56
  // bytes leaves no room for the value type's classification byte. Byte 48 is the key type's
  // classification and byte 50 the second character of its name, where 0xFF can't start a UTF-8
  // sequence.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(47); }},
      {"table type", [](auto& b) { b[0] = 3; }},
      {"key name length zero", [](auto& b) { b[44] = 0; }},
      {"key name past the end", [](auto& b) { b[44] = 60; }},
      {"no value name", [](auto& b) { b.resize(48 + 8); }},
      {"classification", [](auto& b) { b[48] = 9; }},
      {"not utf-8", [](auto& b) { b[50] = 0xFF; }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    auto parsed = TableDefinition::from_bytes(bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(parsed.error().value)) << c.name;
  }
}

TEST(TableChecks, StoredDefinitionAgainstTheOpener) {
  struct Case {
    const char* name;
    TableSpec stored;
    TableSpec opener;
    std::optional<TableError> error;
  };
  // Changes name and width together, so the mismatch expected for it shows that names are compared
  // first. chunk_width16 below keeps the name and changes just the width, which is what reaches
  // the width check.
  TableSpec chunk16 = chunk_spec();
  chunk16.key_type = array_type_name(16);
  chunk16.key_width = 16;
  TableSpec chunk_width16 = chunk_spec();
  chunk_width16.key_width = 16;
  TableSpec chunk_user = chunk_spec();
  chunk_user.key_type.classification = TypeClassification::UserDefined;
  TableSpec region_no_width = region_spec();
  region_no_width.key_width = std::nullopt;
  TableSpec region_value8 = region_spec();
  region_value8.value_width = 8;
  TableSpec dirt_bytes = dirtiness_spec();
  dirt_bytes.value_type = TypeName::byte_slice();
  TableSpec both = chunk16;
  both.value_type = array_type_name(1);
  // The expected errors describe the stored side: for \"key width\" the opener wants 12 and the
  // error carries the stored 16. When both names differ, a single error reports both stored types.
  const Case cases[] = {
      {"same", chunk_spec(), chunk_spec(), std::nullopt},
      {"key name", chunk16, chunk_spec(),
       TableError::TableTypeMismatch{"SavedChunk", array_type_name(16), TypeName::byte_slice()}},
      {"key width", chunk_width16, chunk_spec(), TableError::TypeDefinitionChanged{array_type_name(12), 1, 16}},
      {"user defined", chunk_user, chunk_spec(),
       TableError::TableTypeMismatch{"SavedChunk", chunk_user.key_type, TypeName::byte_slice()}},
      {"no key width", region_no_width, region_spec(),
       TableError::TypeDefinitionChanged{array_type_name(16), 1, std::nullopt}},
      {"value width", region_value8, region_spec(), TableError::TypeDefinitionChanged{TypeName::byte_slice(), 1, 8}},
      {"names before widths", dirt_bytes, dirtiness_spec(),
       TableError::TableTypeMismatch{"SavedRegionDirtiness", array_type_name(16), TypeName::byte_slice()}},
      {"both names", both, chunk_spec(),
       TableError::TableTypeMismatch{"SavedChunk", array_type_name(16), array_type_name(1)}},
  };
  for (const auto& c : cases) {
    TestDb t;
    {
      WriteTransaction txn = t.db->begin_write().value();
      { auto created = txn.open_table(c.stored).value(); }
      ASSERT_TRUE(txn.commit());
    }
    // This transaction stays open while the read transaction opens the same table, so both paths
    // are checked against the one committed definition.
    WriteTransaction txn = t.db->begin_write().value();
    auto written = txn.open_table(c.opener);
    ReadTransaction read = t.db->begin_read();
    auto readonly = read.open_table(c.opener);
    if (!c.error) {
      EXPECT_TRUE(written) << c.name;
      // A read open has two layers: the Result reports a failed check, and the optional inside is
      // empty when the table doesn't exist.
      EXPECT_TRUE(readonly && readonly->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), *c.error) << c.name << ": " << debug(written.error());
    ASSERT_FALSE(readonly) << c.name;
    EXPECT_EQ(readonly.error(), *c.error) << c.name;
  }
}

TEST(TableChecks, KindAndAlignmentAreCheckedBeforeTypes) {
  TestDb t;
  auto pages = t.db->page_store();
  auto slot = std::make_shared<tree_store::RootSlot>();
  // Working on the tree directly lets the test store a multimap and alignments other than 1, which
  // new_definition never produces.
  TableTree tree(pages, slot, std::make_shared<tree_store::FreedPages>(), std::make_shared<tree_store::EditFailure>());
  TableDefinition multimap = chunk_spec().new_definition();
  multimap.table_type = TableType::Multimap;
  TableDefinition key_aligned = chunk_spec().new_definition();
  key_aligned.key_alignment = 8;
  // The odd type name goes unnoticed because get_table_checked receives just the table's name; the
  // error is about alignment 8 and repeats the stored type and width.
  key_aligned.key_type = TypeName::internal("other");
  TableDefinition value_aligned = chunk_spec().new_definition();
  value_aligned.value_alignment = 4;
  ASSERT_TRUE(tree.insert_definition("m", multimap));
  ASSERT_TRUE(tree.insert_definition("k", key_aligned));
  ASSERT_TRUE(tree.insert_definition("v", value_aligned));
  EXPECT_EQ(tree.get_table_checked("m").error(), TableError(TableError::TableIsMultimap{"m"}));
  EXPECT_EQ(tree.get_table_checked("k").error(),
            TableError(TableError::TypeDefinitionChanged{TypeName::internal("other"), 8, 12}));
  EXPECT_EQ(tree.get_table_checked("v").error(),
            TableError(TableError::TypeDefinitionChanged{TypeName::byte_slice(), 4, std::nullopt}));
  EXPECT_FALSE(tree.get_table_checked("absent").value().has_value());
  // The inserts above belong to no transaction, so the test itself discards what they left
  // uncommitted.
  t.db->page_manager().rollback_uncommitted();
}

TEST(TableChecks, ReadTransactionSeesNoTableBeforeItsFirstCommit) {
  TestDb t;
  WriteTransaction txn = t.db->begin_write().value();
  { auto created = txn.open_table(region_spec()).value(); }
  ReadTransaction read = t.db->begin_read();
  EXPECT_FALSE(read.open_table(region_spec()).value().has_value());
  ASSERT_TRUE(txn.commit());
  // The read transaction is a temporary that ends with this statement, yet the table is still used
  // below, so it must not depend on that object.
  auto table = t.db->begin_read().open_table(region_spec()).value();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->root(), std::nullopt);  // an empty table: no page fetched
  EXPECT_FALSE(table->get(std::vector<std::uint8_t>(16, 0)).value().has_value());
}

TEST(SystemTables, ErrorTexts) {
  // A type error becomes Corrupted with the context put in front, whereas a storage error inside a
  // TableError comes back unchanged, without the context.
  const TableError changed = TableError::TypeDefinitionChanged{TypeName::internal("()"), 1, 8};
  EXPECT_EQ(system_table_error(changed, "Internal error. System table is corrupted"),
            StorageError::corrupted("Internal error. System table is corrupted: Current definition of () does not "
                                    "match stored definition (width=Some(8), alignment=1)"));
  const StorageError io = StorageError::io(IoError::other());
  EXPECT_EQ(system_table_error(TableError(io), "context"), io);
}

TEST(FreedTreeKeys, OrderByTransactionThenIndex) {
  using tree_store::compare_keys;
  // Neighbours differ first by index, then by transaction with a smaller index. The last pair
  // straddles 2^63: a signed comparison would take 1ull << 63 as negative and reverse the order.
  const FreedTreeKey keys[] = {{5, 0}, {5, 1}, {6, 0}, {(1ull << 63) - 1, 9}, {1ull << 63, 0}};
  for (std::size_t i = 0; i + 1 < std::size(keys); ++i) {
    EXPECT_LT(keys[i], keys[i + 1]);
    const auto a = keys[i].to_bytes(), b = keys[i + 1].to_bytes();
    EXPECT_EQ(compare_keys(tree_store::KeyOrder::FreedTreeKey, a, b), std::strong_ordering::less);
    EXPECT_EQ(FreedTreeKey::from_bytes(a), keys[i]);
  }
}

TEST(FreedTreeValues, CountBeyondTheBytesIsCorrupted) {
  const std::vector<PageNumber> pages = {PageNumber(0, 5, 0), PageNumber(1, 2, 3)};
  auto value = freed_pages_value(pages);
  EXPECT_EQ(value.size(), 802u);
  EXPECT_EQ(freed_pages_from_value(value).value(), pages);
  // The count is now 101, which needs 2 + 8 * 101 = 810 bytes, while the value is cut to 10, room
  // for one page.
  value[0] = 101;
  value.resize(10);
  EXPECT_FALSE(freed_pages_from_value(value));
}

TEST(Tracker, Registrations) {
  TransactionTracker t;
  t.register_read({5});
  t.register_read({5});
  t.release_read({5});
  // Registrations are counted: two minus one leaves 1, and the entry disappears at zero.
  EXPECT_EQ((t.live_reads()), (std::map<TransactionId, std::uint64_t>{{TransactionId{5}, 1}}));
  t.release_read({5});
  EXPECT_TRUE(t.live_reads().empty());
  EXPECT_EQ(t.oldest_live_read(), std::nullopt);
  t.register_read({7});
  t.register_read({3});
  EXPECT_EQ(t.oldest_live_read(), TransactionId{3});
  t.release_read({7});
  t.release_read({3});

  // A non-durable commit registers a read of the transaction before it: 4 holds 3 and 5 holds 4.
  // Commit 0 has no predecessor, so it is listed without a registration.
  t.add_non_durable_commit({0});
  EXPECT_TRUE(t.live_reads().empty());
  EXPECT_EQ(t.non_durable_commits(), std::vector<TransactionId>{{0}});
  t.add_non_durable_commit({4});
  t.add_non_durable_commit({5});
  EXPECT_EQ((t.live_reads()), (std::map<TransactionId, std::uint64_t>{{TransactionId{3}, 1}, {TransactionId{4}, 1}}));
  t.release_non_durable_commits();
  EXPECT_TRUE(t.live_reads().empty());
  EXPECT_TRUE(t.non_durable_commits().empty());

  t.add_persistent_savepoint(1, {9});
  t.add_persistent_savepoint(2, {9});
  EXPECT_EQ((t.live_reads()), (std::map<TransactionId, std::uint64_t>{{TransactionId{9}, 2}}));
  EXPECT_EQ(t.valid_savepoints(), (std::set<SavepointId>{1, 2}));
  t.release_savepoint(7, {9});  // an unknown savepoint still releases its registration
  // The count for 9 went from 2 to 1 with the unknown savepoint and reaches 0 here, although
  // savepoint 2 is still listed as valid.
  t.release_savepoint(1, {9});
  EXPECT_TRUE(t.live_reads().empty());
  EXPECT_EQ(t.valid_savepoints(), (std::set<SavepointId>{2}));
}

TEST(TrackerDeathTest, InvariantStops) {
  EXPECT_DEATH(TransactionTracker().release_read({1}), "not registered");
  TransactionTracker t;
  t.add_persistent_savepoint(1, {1});
  // Savepoint 1 is still valid, and the counter may be set just while no valid savepoint exists.
  EXPECT_DEATH(t.set_savepoint_counter(4), "assertion failed: self\\.valid_savepoints\\.is_empty\\(\\)");
}

TEST(SavepointRecords, LengthsAndPresentBytes) {
  SavepointRecord empty;
  EXPECT_EQ(empty.to_bytes().size(), 100u);
  SavepointRecord two;
  two.id = 3;
  two.transaction_id = {8};
  two.user_root = BtreeRoot{PageNumber(0, 1, 0), Checksum{1, 2}};
  two.freed_root = BtreeRoot{PageNumber(2, 3, 1), Checksum{3, 4}};
  two.regional_allocators = {std::vector<std::uint8_t>(8, 1), std::vector<std::uint8_t>(8, 2)};
  auto bytes = two.to_bytes();
  // 100 fixed bytes plus two allocator states of 8 bytes. The length must match exactly: 115 and
  // 117 bytes are both refused.
  EXPECT_EQ(bytes.size(), 116u);
  EXPECT_EQ(SavepointRecord::from_bytes(bytes).value(), two);
  auto shorter = bytes;
  shorter.pop_back();
  EXPECT_FALSE(SavepointRecord::from_bytes(shorter));
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(SavepointRecord::from_bytes(longer));
  // The length is right here, so the value 2 alone causes the refusal; a table definition, by
  // contrast, takes any nonzero present byte.
  bytes[42] = 2;
  EXPECT_FALSE(SavepointRecord::from_bytes(bytes));
}

// A region count with empty states would make a 100-byte record ask for a million allocator states.
TEST(SavepointRecords, CountBeyondTheRemainingBytesIsCorrupted) {
  struct Case {
    std::uint32_t count;
    std::uint32_t state_len;
    std::size_t extra_bytes;
    bool valid;
  };
  // With a state length of 0, count times length is 0 and matches the empty tail even for 1 << 20
  // states, so a check of the product alone would let them through. Three states of 1 byte fill
  // the 3 extra bytes; four don't fit.
  for (const Case c : {Case{0, 0, 0, true}, Case{1u << 20, 0, 0, false}, Case{2, 0, 0, false},
                       Case{3, 1, 3, true}, Case{4, 1, 3, false}}) {
    std::vector<std::uint8_t> bytes(100 + c.extra_bytes, 0);
    // Writes both numbers lowest byte first, the count at 92 and the state length at 96; 1 << 20
    // puts 0x10 in byte 94.
    for (int b = 0; b < 4; ++b) {
      bytes[92 + b] = static_cast<std::uint8_t>(c.count >> (8 * b));
      bytes[96 + b] = static_cast<std::uint8_t>(c.state_len >> (8 * b));
    }
    const auto record = SavepointRecord::from_bytes(bytes);
    EXPECT_EQ(record.has_value(), c.valid) << c.count << " states of " << c.state_len << " bytes";
    if (record) {
      EXPECT_EQ(record->regional_allocators.size(), c.count);
    }
  }
}

}  // namespace
}  // namespace velk
