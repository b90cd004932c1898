/*
 * Checks a stored table definition against what a record type expects, one altered definition per
 * case. Each case starts from the definition its own layout would produce, lets a small function
 * change it, and compares the outcome of check_table_definition with the expected text. An empty
 * expected text means the definition must pass. Errors are then boxed into a TarnlockError, to
 * show that the outer message only gains a prefix.
 */
#include "tarnlock/definition_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnlock {
namespace {

using velk::TypeClassification;
using velk::TypeName;

// No value width means byte strings of varying length, typed &[u8]; a width n gives the array type
// [u8;n] instead, as DIRTINESS shows.
constexpr TableLayout CHUNK{"SavedChunk", 12, std::nullopt};
constexpr TableLayout REGION{"SavedRegion", 16, std::nullopt};
constexpr TableLayout DIRTINESS{"SavedRegionDirtiness", 16, 1};

TEST(TableLayout, TypeNames) {
  EXPECT_EQ(CHUNK.key_type(), TypeName::internal("[u8;12]"));
  EXPECT_EQ(CHUNK.value_type(), TypeName::internal("&[u8]"));
  EXPECT_EQ(REGION.key_type(), TypeName::internal("[u8;16]"));
  EXPECT_EQ(DIRTINESS.value_type(), TypeName::internal("[u8;1]"));
  EXPECT_EQ(array_type_name(4096).name, "[u8;4096]");
}

// The baseline that passes: names and widths come straight from the layout and both alignments are
// 1, so whatever a case reports stems from its own change.
StoredTypes as_created(const TableLayout& layout) {
  return StoredTypes{layout.key_type(), layout.value_type(), layout.key_width, layout.value_width, 1, 1};
}

struct Case {
  const char* what;
  TableLayout layout;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*craft)(StoredTypes&);
  // Empty: the definition passes.
  std::string display;
  std::string debug;
};

const Case CASES[] = {
    {"as created", CHUNK, [](StoredTypes&) {}, "", ""},
    {"dirtiness as created", DIRTINESS, [](StoredTypes&) {}, "", ""},
    {"user-defined key of the same name", CHUNK,
     [](StoredTypes& s) { s.key_type.classification = TypeClassification::UserDefined; },
     "SavedChunk is of type Table<[u8;12], &[u8]>",
     "TableTypeMismatch { table: \"SavedChunk\", key: TypeName { classification: UserDefined, name: \"[u8;12]\" }, "
     "value: TypeName { classification: Internal, name: \"&[u8]\" } }"},
    {"region keyed like a chunk", REGION, [](StoredTypes& s) { s.key_type = TypeName::internal("[u8;12]"); },
     "SavedRegion is of type Table<[u8;12], &[u8]>", ""},
    {"both types differ: both stored names shown", REGION,
     [](StoredTypes& s) {
       s.key_type = TypeName::internal("u64");
       s.value_type = TypeName::internal("[u8;1]");
     },
     "SavedRegion is of type Table<u64, [u8;1]>", ""},
    {"names checked before widths", DIRTINESS,
     [](StoredTypes& s) {
       // &[u8] against the expected [u8;1] already fails the name comparison, so neither the key
       // width 3 nor the missing value width is reached.
       s.value_type = TypeName::byte_slice();
       s.value_width = std::nullopt;
       s.key_width = 3;
     },
     "SavedRegionDirtiness is of type Table<[u8;16], &[u8]>", ""},
    {"key width none", REGION, [](StoredTypes& s) { s.key_width = std::nullopt; },
     "Current definition of [u8;16] does not match stored definition (width=None, alignment=1)",
     "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"[u8;16]\" }, alignment: 1, width: "
     "None }"},
    {"key width 13 with alignment shown as stored", CHUNK,
     [](StoredTypes& s) {
       s.key_width = 13;
       s.key_alignment = 4;  // the tree refuses this before us; shown as stored all the same
     },
     "Current definition of [u8;12] does not match stored definition (width=Some(13), alignment=4)", ""},
    {"value width 8 on a byte-string table", REGION, [](StoredTypes& s) { s.value_width = 8; },
     "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)", ""},
    {"dirtiness value width none", DIRTINESS, [](StoredTypes& s) { s.value_width = std::nullopt; },
     "Current definition of [u8;1] does not match stored definition (width=None, alignment=1)", ""},
    {"key width decides before value width", DIRTINESS,
     [](StoredTypes& s) {
       // 12 differs from the expected 16 and is returned at once; the value width 2, where 1 is
       // expected, goes unreported.
       s.key_width = 12;
       s.value_width = 2;
     },
     "Current definition of [u8;16] does not match stored definition (width=Some(12), alignment=1)", ""},
};

TEST(CheckTableDefinition, Cases) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    StoredTypes stored = as_created(c.layout);
    c.craft(stored);
    auto result = check_table_definition(c.layout, std::move(stored));
    if (c.display.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // passing result.
      EXPECT_TRUE(result.has_value()) << velk::display(result.error());
      continue;
    }
    // Ends the whole test on failure, since error() below needs a failed result; later cases then
    // do not run.
    ASSERT_FALSE(result.has_value());
    // Both texts are compared before the error is moved into the wrapper below.
    EXPECT_EQ(velk::display(result.error()), c.display);
    if (!c.debug.empty()) {
      EXPECT_EQ(velk::debug(result.error()), c.debug);
    }
    // What reaches the storage systems: the TableError boxed once into Io.
    const auto wrapped = velk::TarnlockError::io(std::move(result).error());
    EXPECT_EQ(velk::display(wrapped), "Error interacting with database: " + c.display);
    EXPECT_NE(wrapped.error.get<velk::TableError>(), nullptr);
  }
}

}  // namespace
}  // namespace tarnlock
