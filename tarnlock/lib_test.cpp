/*
 * Exercises the record layer end to end on a fresh database per test. Values written through one
 * wrapper are read back through the same wrapper, through later snapshots, and through older ones
 * that must not see them. Further tests cover rollback, codec and size errors, two record types
 * naming one table, and wrappers that were moved.
 */
#include "tarnlock/lib.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>

#include "tarnlock/test_records.h"
#include "tarnlock/test_result.h"

namespace tarnlock {
namespace {

using namespace testing;

// A free block can span several pages, so pages are summed instead of blocks counted; equal totals
// before and after a rollback show that the pages came back.
std::uint64_t free_pages(velk::Database& db) {
  std::uint64_t pages = 0;
  for (const velk::PageNumber& block : db.page_manager().free_blocks()) pages += block.page_count();
  return pages;
}

using tarnlock::testing::ok;

class TarnlockTest : public ::testing::Test {
 protected:
  // Must not be called while the test holds a live TarnlockWrite: begin_write would wait for it on
  // the same thread, without end.
  void commit_note(std::uint8_t key, const std::string& value) {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    ok(write.insert<Note>(key12(key), value));
    ok(std::move(write).commit());
  }
  std::shared_ptr<velk::Database> db = new_database();
};

TEST_F(TarnlockTest, WriteSeesItsOwnInsertsAndTheLastValueWins) {
  TarnlockWrite write = ok(Tarnlock::begin_write(db));
  EXPECT_EQ(ok(write.get<Flag>(key16(1))), std::nullopt);  // creates the table, answers none
  ok(write.insert<Flag>(key16(1), 7));
  ok(write.insert<Note>(key12(1), "first"));
  ok(write.insert<Note>(key12(1), "second"));
  // Read back before the commit, so the answer comes from this transaction's own changes.
  EXPECT_EQ(ok(write.get<Flag>(key16(1))), std::optional<std::uint8_t>(7));
  EXPECT_EQ(ok(write.get<Note>(key12(1))), std::optional<std::string>("second"));
  EXPECT_EQ(ok(write.get<Note>(key12(2))), std::nullopt);
  // One table per record type, opened once.
  EXPECT_EQ(ok(write.table<Note>()), ok(write.table<Note>()));
  EXPECT_NE(ok(write.table<Note>()), ok(write.table<Flag>()));
  ok(std::move(write).commit());

  TarnlockRead read = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(read.get<Note>(key12(1))), std::optional<std::string>("second"));
  EXPECT_EQ(ok(read.get<Flag>(key16(1))), std::optional<std::uint8_t>(7));
}

TEST_F(TarnlockTest, NeverCommittedTableReadsNothingAndIsNotCached) {
  TarnlockRead before = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(before.get<Note>(key12(1))), std::nullopt);
  EXPECT_EQ(ok(before.table<Note>()), nullptr);

  commit_note(1, "kept");
  // The older snapshot still has no such table; a newer one opens it.
  EXPECT_EQ(ok(before.get<Note>(key12(1))), std::nullopt);
  TarnlockRead after = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(after.get<Note>(key12(1))), std::optional<std::string>("kept"));
  EXPECT_NE(ok(after.table<Note>()), nullptr);
}

TEST_F(TarnlockTest, ReadersSeeTheCommitsBeforeTheirBegin) {
  commit_note(1, "v1");
  TarnlockRead old_read = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(old_read.get<Note>(key12(1))), std::optional<std::string>("v1"));  // table cached at v1
  commit_note(1, "v2");
  commit_note(2, "new");
  TarnlockRead new_read = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(old_read.get<Note>(key12(1))), std::optional<std::string>("v1"));
  // Key 2 arrived after this snapshot, so the table cached at v1 must not show it.
  EXPECT_EQ(ok(old_read.get<Note>(key12(2))), std::nullopt);
  EXPECT_EQ(ok(new_read.get<Note>(key12(1))), std::optional<std::string>("v2"));
  EXPECT_EQ(ok(new_read.get<Note>(key12(2))), std::optional<std::string>("new"));
}

TEST_F(TarnlockTest, DroppedWriteIsRolledBackAndFreesItsPages) {
  commit_note(1, "committed");
  // Taken after the commit, so it is the level a complete rollback has to restore.
  const std::uint64_t free = free_pages(*db);
  {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    ok(write.insert<Note>(key12(1), std::string(20000, 'x')));
    ok(write.insert<Flag>(key16(3), 1));
    // Fails if the inserts took no pages, in which case the comparison after the rollback would
    // prove nothing.
    EXPECT_LT(free_pages(*db), free);
  }
  EXPECT_EQ(free_pages(*db), free);
  TarnlockRead read = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(read.get<Note>(key12(1))), std::optional<std::string>("committed"));
  EXPECT_EQ(ok(read.table<Flag>()), nullptr);  // its creation was undone too
  // The writer slot is free again.
  commit_note(2, "next");
}

TEST_F(TarnlockTest, EmptyTableCommittedThroughGet) {
  {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    // A get on a write wrapper opens the table and thereby creates its definition, so this commit
    // stores a table with no entries.
    EXPECT_EQ(ok(write.get<Flag>(key16(1))), std::nullopt);
    ok(std::move(write).commit());
  }
  TarnlockRead read = Tarnlock::begin_read(db);
  const velk::ReadOnlyTable* table = ok(read.table<Flag>());
  ASSERT_NE(table, nullptr);
  // The table is defined but has no root yet, unlike the null pointer returned for a table that
  // was not committed.
  EXPECT_EQ(table->root(), std::nullopt);
  EXPECT_EQ(ok(read.get<Flag>(key16(1))), std::nullopt);
}

TEST_F(TarnlockTest, CodecErrors) {
  // Stored through Note, which accepts the text; StrictNote reads the same table and its decoder
  // refuses it.
  commit_note(1, "not a map");
  commit_note(2, "{a map}");
  {
    TarnlockRead read = Tarnlock::begin_read(db);
    auto refused = read.get<StrictNote>(key12(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(velk::display(refused.error()), "Error deserializing data: expected a map");
    EXPECT_EQ(velk::debug(refused.error()), "Deserialize(CodecError(\"expected a map\"))");
    EXPECT_NE(refused.error().error.get<CodecError>(), nullptr);
    EXPECT_EQ(ok(read.get<StrictNote>(key12(2))), std::optional<std::string>("{a map}"));
  }
  TarnlockWrite write = ok(Tarnlock::begin_write(db));
  // The table is opened before the value is encoded, so the refusal leaves it open with nothing
  // inserted, as the last check shows.
  auto refused = write.insert<StrictNote>(key12(3), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(velk::display(refused.error()), "Error serializing data: nothing to write");
  // Callers hand the error on boxed; the box still knows it as a TarnlockError.
  const velk::BoxedError boxed(std::move(refused).error());
  ASSERT_NE(boxed.get<TarnlockError>(), nullptr);
  EXPECT_EQ(boxed.get<TarnlockError>()->kind, TarnlockError::Kind::Serialize);
  EXPECT_EQ(boxed.display(), "Error serializing data: nothing to write");
  EXPECT_EQ(boxed.debug(), "Serialize(CodecError(\"nothing to write\"))");
  EXPECT_EQ(ok(write.get<StrictNote>(key12(3))), std::nullopt);
}

// Values of any length without touching their memory: a reserved, never written mapping.
struct Huge {
  static constexpr std::string_view table_name = "Huge";
  static constexpr std::size_t key_width = 12;
  static constexpr std::optional<std::size_t> value_width = std::nullopt;
  using Value = std::size_t;
  static std::span<const std::uint8_t> encode(Value length) {
    // Anonymous pages read as zeros and MAP_NORESERVE sets no swap aside, so a length over 3 GiB
    // costs little more than address space.
    void* memory = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    BR_ASSERT(memory != MAP_FAILED, "no address space for the test value");
    return {static_cast<const std::uint8_t*>(memory), length};
  }
  // Only the length comes back, which is enough to tell which insert was kept.
  static Value decode(std::span<const std::uint8_t> bytes) { return bytes.size(); }
};

TEST_F(TarnlockTest, ValueLongerThanThreeGibibytesIsRefused) {
  TarnlockWrite write = ok(Tarnlock::begin_write(db));
  ok(write.insert<Huge>(key12(1), 5));
  // 3 * 1024^3 is 3221225472, so one more byte gives the 3221225473 in the message.
  auto refused = write.insert<Huge>(key12(1), velk::MAX_VALUE_LENGTH + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(velk::display(refused.error()),
            "Error interacting with database: The value (length=3221225473) being inserted exceeds the maximum of "
            "3GiB");
  EXPECT_NE(refused.error().error.get<velk::StorageError>(), nullptr);
  EXPECT_EQ(ok(write.get<Huge>(key12(1))), std::optional<std::size_t>(5));  // unchanged
}

TEST_F(TarnlockTest, TwoRecordTypesOfOneTableCannotBothOpenIt) {
  TarnlockWrite write = ok(Tarnlock::begin_write(db));
  ok(write.insert<Note>(key12(1), "{}"));
  // StrictNote has its own identity, so the list misses and the engine is asked to open 'Note' a
  // second time.
  auto second = write.table<StrictNote>();
  ASSERT_FALSE(second.has_value());
  const auto* error = second.error().error.get<velk::TableError>();
  ASSERT_NE(error, nullptr);
  const auto* open = std::get_if<velk::TableError::TableAlreadyOpen>(&error->value);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(velk::display(second.error()),
            "Error interacting with database: Table 'Note' already opened at: " + velk::display(open->location));
  // The reported place is the open call in lib.cpp that serves every write table, not a line of
  // this test.
  EXPECT_EQ(open->location.file, "tarnlock/lib.cpp");
}

TEST_F(TarnlockTest, MovedWrapperKeepsItsTables) {
  TarnlockWrite write = ok(Tarnlock::begin_write(db));
  velk::Table* table = ok(write.table<Note>());
  TarnlockWrite moved = std::move(write);
  // Pointers handed out earlier stay valid: the move carries the tables along without changing
  // their addresses.
  EXPECT_EQ(ok(moved.table<Note>()), table);
  ok(moved.insert<Note>(key12(1), "moved"));
  ok(std::move(moved).commit());
  EXPECT_EQ(ok(Tarnlock::begin_read(db).get<Note>(key12(1))), std::optional<std::string>("moved"));
}

TEST(TarnlockDeathTest, CommittedWrapperHasNoTransaction) {
  auto db = new_database();
  // The statement runs in a child process, which the failed assertion ends. Note was not opened
  // before the move, so the lookup misses and reaches the check for a transaction. The dot is
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        TarnlockWrite write = Tarnlock::begin_write(db).value();
        TarnlockWrite moved = std::move(write);
        (void)write.table<Note>();  // NOLINT: use after move on purpose
      },
      "Could not get transaction\\.");
}

}  // namespace
}  // namespace tarnlock
