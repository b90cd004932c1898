// The server's three tables through the record layer, with real compressed brick trees.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "game/server/storage/records.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "tarnlock/lib.h"
#include "tarnlock/test_result.h"
#include "velk/page_store/in_memory_backend.h"

namespace storage {
namespace {

using tarnlock::Tarnlock;
using tarnlock::TarnlockError;
using tarnlock::TarnlockRead;
using tarnlock::TarnlockWrite;
using voxel::compression_as::CompressedBrickTree;
namespace trees = voxel::testkit;

using tarnlock::testing::ok;

// GoogleTest builds a new fixture for each test, so each starts with its own empty database, while
// the two compressed trees are shared by all tests and must stay unchanged.
class StorageTest : public ::testing::Test {
 protected:
  // The static local compresses the terrain on the first call only; later calls return the same
  // tree by reference.
  static const CompressedBrickTree& chunk() {
    static const CompressedBrickTree tree =
        voxel::compression_as::compress_tree(trees::terrain_chunk(), {256, 256, 256}, 0);
    return tree;
  }
  // Comes from another source tree than chunk(), so a test that stores one over the other can tell
  // which of them it read back.
  static const CompressedBrickTree& region() {
    static const CompressedBrickTree tree =
        voxel::compression_as::compress_tree(trees::random_tree(7, 20), {256, 256, 256}, 0);
    return tree;
  }

  // A failed open is only recorded here, since ASSERT_TRUE cannot be used in a lambda that returns
  // a value.
  std::shared_ptr<velk::Database> db = [] {
    auto opened = velk::Database::open(std::make_unique<velk::InMemoryBackend>());
    EXPECT_TRUE(opened.has_value());
    return std::move(opened).value();
  }();
  const ChunkKey chunk_at = chunk_key({3, -1, 7});
  const RegionKeyBytes region_at = region_key({-512, 0, 1024}, 9);
};

TEST_F(StorageTest, ThreeTablesWrittenCommittedAndReadBack) {
  // Has to begin before the writer does: this snapshot of the empty store is what the last three
  // record reads are checked against.
  TarnlockRead before = Tarnlock::begin_read(db);
  {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    ok(write.insert<SavedChunk>(chunk_at, chunk()));
    ok(write.insert<SavedRegion>(region_at, region()));
    // The binary literal is 4 + 1 = 5, the number both the record read and the raw read look for.
    ok(write.insert<SavedRegionDirtiness>(region_at, 0b0000'0101));
    // Read inside the open transaction: a writer sees its own insert before the commit.
    EXPECT_EQ(ok(write.get<SavedChunk>(chunk_at)), chunk());
    // commit is called on an rvalue and uses the transaction up, so write must not be touched
    // after this.
    ok(std::move(write).commit());
  }
  TarnlockRead after = Tarnlock::begin_read(db);
  EXPECT_EQ(ok(after.get<SavedChunk>(chunk_at)), chunk());
  EXPECT_EQ(ok(after.get<SavedRegion>(region_at)), region());
  EXPECT_EQ(ok(after.get<SavedRegionDirtiness>(region_at)), std::optional<std::uint8_t>(5));
  // The last coordinate is 8 instead of 7. The table exists by now, so nullopt here means a
  // missing row, not a missing table.
  EXPECT_EQ(ok(after.get<SavedChunk>(chunk_key({3, -1, 8}))), std::nullopt);
  EXPECT_EQ(ok(after.get<SavedRegionDirtiness>(region_key({-512, 0, 1024}, 10))), std::nullopt);
  // Begun before the commit: none of it.
  EXPECT_EQ(ok(before.get<SavedChunk>(chunk_at)), std::nullopt);
  EXPECT_EQ(ok(before.get<SavedRegion>(region_at)), std::nullopt);
  EXPECT_EQ(ok(before.get<SavedRegionDirtiness>(region_at)), std::nullopt);

  // The tables hold exactly the encoder's bytes and the raw byte, under definitions spelled out here rather than
  // taken from the record types: the opens below refuse any other type name, classification or width.
  using velk::TypeName;
  // The key is three coordinates of 4 bytes each, 12 in all. The value has no fixed width because
  // serialized trees differ in length.
  const velk::TableSpec chunk_table{"SavedChunk", TypeName::internal("[u8;12]"), 12, TypeName::internal("&[u8]"),
                                    std::nullopt};
  // Four bytes more than a chunk key: the three coordinates, then the second argument of
  // region_key.
  const velk::TableSpec region_table{"SavedRegion", TypeName::internal("[u8;16]"), 16, TypeName::internal("&[u8]"),
                                     std::nullopt};
  const velk::TableSpec dirtiness_table{"SavedRegionDirtiness", TypeName::internal("[u8;16]"), 16,
                                        TypeName::internal("[u8;1]"), 1};
  velk::ReadTransaction raw = db->begin_read();
  // The result has two layers, an error or an optional table, so both are asserted before the
  // table is dereferenced.
  auto chunks = raw.open_table(chunk_table);
  ASSERT_TRUE(chunks.has_value()) << velk::display(chunks.error());
  ASSERT_TRUE(chunks.value().has_value());
  auto stored = chunks.value()->get(chunk_at).value();
  ASSERT_TRUE(stored.has_value());
  const std::vector<std::uint8_t> encoded = voxel::compression_as::serialize(chunk());
  // The form with four iterators compares the lengths too, so a stored value that is only a prefix
  // of the encoding fails.
  EXPECT_TRUE(std::equal(stored->value().begin(), stored->value().end(), encoded.begin(), encoded.end()));
  auto regions = raw.open_table(region_table);
  ASSERT_TRUE(regions.has_value()) << velk::display(regions.error());
  ASSERT_TRUE(regions.value().has_value());
  auto dirtiness = raw.open_table(dirtiness_table);
  ASSERT_TRUE(dirtiness.has_value()) << velk::display(dirtiness.error());
  ASSERT_TRUE(dirtiness.value().has_value());
  auto byte = dirtiness.value()->get(region_at).value();
  ASSERT_TRUE(byte.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(byte->value().begin(), byte->value().end()), std::vector<std::uint8_t>{5});
}

// Three writers take turns on the same region key: one commits, one is dropped, one commits a
// replacement. The reads in between show that only commits change what a reader gets.
TEST_F(StorageTest, RollbackIsInvisibleAndReplacedValuesWin) {
  {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    ok(write.insert<SavedRegion>(region_at, region()));
    ok(write.insert<SavedRegionDirtiness>(region_at, 0));
    ok(std::move(write).commit());
  }
  {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    // Stores the chunk tree under the region key, so a leaked rollback would read back as
    // something other than region().
    ok(write.insert<SavedRegion>(region_at, chunk()));
    ok(write.insert<SavedChunk>(chunk_at, chunk()));
    ok(write.insert<SavedRegionDirtiness>(region_at, 0xFF));
  }  // dropped: rolled back
  {
    TarnlockRead read = Tarnlock::begin_read(db);
    EXPECT_EQ(ok(read.get<SavedRegion>(region_at)), region());
    // A stored 0 is a value of its own and must not be confused with nullopt; a leaked rollback
    // would give 0xFF.
    EXPECT_EQ(ok(read.get<SavedRegionDirtiness>(region_at)), std::optional<std::uint8_t>(0));
    EXPECT_EQ(ok(read.get<SavedChunk>(chunk_at)), std::nullopt);  // the table was never committed
  }
  {
    TarnlockWrite write = ok(Tarnlock::begin_write(db));
    ok(write.insert<SavedRegion>(region_at, chunk()));
    ok(std::move(write).commit());
  }
  EXPECT_EQ(ok(Tarnlock::begin_read(db).get<SavedRegion>(region_at)), chunk());
}

TEST_F(StorageTest, UndecodableValueIsDeserializeError) {
  {
    velk::WriteTransaction raw = db->begin_write().value();
    {
      // Opened with the record type's own definition, so the later get passes the definition check
      // and fails only when it decodes the value. The inner braces destroy the table handle before
      // the commit.
      velk::Table table = raw.open_table(tarnlock::layout_of<SavedChunk>().spec()).value();
      // MessagePack leaves 0xC1 unassigned, so decoding has to fail on the first byte.
      const std::vector<std::uint8_t> garbage{0xC1};
      ASSERT_TRUE(table.insert(chunk_at, garbage).has_value());
    }
    ASSERT_TRUE(raw.commit().has_value());
  }
  auto refused = Tarnlock::begin_read(db).get<SavedChunk>(chunk_at);
  ASSERT_FALSE(refused.has_value());
  // A null pointer would mean the error holds some other type, so it is ruled out before the
  // message is used.
  const auto* inner = refused.error().error.get<voxel::compression_as::MessagePackError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(velk::display(refused.error()), "Error deserializing data: " + inner->message);
  EXPECT_EQ(velk::debug(refused.error()),
            "Deserialize(MessagePackError { message: " + velk::debug_string(inner->message) + " })");
}

// A definition stored under one of the server's table names by some other opener.
struct Crafted {
  // Picks the record type to try, by comparison with the three table names in the test below.
  const char* table;
  velk::TableSpec stored;
  std::string display;  // after "Error interacting with database: "
};

// Wrong types are reported as the stored table's types; when the types match but a width does not,
// the text gives the stored width. The last case has both widths wrong, 17 and 2, and expects the
// key's to be the one reported.
std::vector<Crafted> crafted_cases() {
  using velk::TypeName;
  const TypeName u8_12 = velk::array_type_name(12), u8_16 = velk::array_type_name(16);
  // Spelled like the internal type but classified otherwise, which is why the first case is
  // refused although its text shows the very type names SavedChunk uses.
  const TypeName user_u8_12{velk::TypeClassification::UserDefined, "[u8;12]"};
  return {
      {"SavedChunk", {"SavedChunk", user_u8_12, 12, TypeName::byte_slice(), std::nullopt},
       "SavedChunk is of type Table<[u8;12], &[u8]>"},
      {"SavedChunk", {"SavedChunk", TypeName::internal("u64"), 8, velk::array_type_name(1), 1},
       "SavedChunk is of type Table<u64, [u8;1]>"},
      {"SavedRegion", {"SavedRegion", u8_12, 12, TypeName::byte_slice(), std::nullopt},
       "SavedRegion is of type Table<[u8;12], &[u8]>"},
      {"SavedRegion", {"SavedRegion", u8_16, std::nullopt, TypeName::byte_slice(), std::nullopt},
       "Current definition of [u8;16] does not match stored definition (width=None, alignment=1)"},
      {"SavedRegion", {"SavedRegion", u8_16, 16, TypeName::byte_slice(), 8},
       "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)"},
      {"SavedRegionDirtiness", {"SavedRegionDirtiness", u8_16, 16, TypeName::byte_slice(), std::nullopt},
       "SavedRegionDirtiness is of type Table<[u8;16], &[u8]>"},
      {"SavedRegionDirtiness", {"SavedRegionDirtiness", u8_16, 17, velk::array_type_name(1), 2},
       "Current definition of [u8;16] does not match stored definition (width=Some(17), alignment=1)"},
  };
}

// Tries the record type whose table a case crafted, through a write (twice: a failed open caches nothing) and a
// read; gives the three results' display texts.
template <class R>
std::vector<std::string> open_errors(const std::shared_ptr<velk::Database>& db, const typename R::Value& value,
                                     tarnlock::RecordKey<R> key) {
  std::vector<std::string> texts;
  // Never committed: it stays open beside the read below and is dropped on return.
  TarnlockWrite write = Tarnlock::begin_write(db).value();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = write.insert<R>(key, value);
    // An insert that wrongly succeeds leaves this word in the list, so the caller's comparison
    // fails and shows which attempt it was.
    texts.push_back(result ? "inserted" : velk::display(result.error()));
  }
  auto read = Tarnlock::begin_read(db).get<R>(key);
  texts.push_back(read ? "read" : velk::display(read.error()));
  return texts;
}

TEST_F(StorageTest, CraftedDefinitionsAreRefusedWithTheirTexts) {
  for (const Crafted& c : crafted_cases()) {
    SCOPED_TRACE(c.display);
    // Each case needs a new store, because several share a table name and an earlier definition
    // would still be there.
    db = velk::Database::open(std::make_unique<velk::InMemoryBackend>()).value();
    {
      velk::WriteTransaction raw = db->begin_write().value();
      // Opening the table is enough to store its definition, no row is needed. The temporary
      // handle is gone at the end of the statement, before the commit.
      ASSERT_TRUE(raw.open_table(c.stored).has_value());
      ASSERT_TRUE(raw.commit().has_value());
    }
    // Copied into a string so that the comparisons below look at characters and not at pointers.
    const std::string table = c.table;
    std::vector<std::string> texts;
    if (table == "SavedChunk") texts = open_errors<SavedChunk>(db, chunk(), chunk_at);
    if (table == "SavedRegion") texts = open_errors<SavedRegion>(db, region(), region_at);
    if (table == "SavedRegionDirtiness") texts = open_errors<SavedRegionDirtiness>(db, 1, region_at);
    const std::string expected = "Error interacting with database: " + c.display;
    // Two inserts and one read must give the same text. A case with a table name not handled above
    // would leave the list empty and fail here.
    EXPECT_EQ(texts, (std::vector<std::string>{expected, expected, expected}));
  }
}

}  // namespace
}  // namespace storage
