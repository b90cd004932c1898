/*
 * Pins the exact display and debug strings of the store's error types, so a change in wording,
 * quoting or field order fails here. Tables pair an error value with its two expected texts, and
 * expect_texts compares both through the overloads chosen by the value's type. The cases build
 * outward: a StorageError alone, then wrapped in table, database, transaction and commit errors,
 * and last errors boxed in a TarnlockError, one of them of a type local to this test.
 */
#include "velk/page_store/errors.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// The display text carries strings raw, while the debug text quotes and escapes them inside the
// name of the case.
struct TextCase {
  std::string display;
  std::string debug;
};

// The unqualified calls depend on E, so argument-dependent lookup at instantiation also finds
// overloads declared further down, such as those for DecodeError. Qualifying them with velk::
// would lose that.
template <class E>
void expect_texts(const E& e, const TextCase& c) {
  EXPECT_EQ(display(e), c.display);
  EXPECT_EQ(debug(e), c.debug);
}

// Display joins these as file:12:7, debug spells out the three fields.
const Location kLocation{"tarnlock/lib.cpp", 12, 7};

TEST(ErrorsTest, StorageErrorTexts) {
  // The row with a quote, a backslash and a newline shows that only debug escapes. 3221225473 is 3
  // * 2^30 + 1, one byte above the 3GiB named in the text. The two I/O rows differ in form: one
  // has its own message and prints as Custom, the other has just a kind.
  const std::pair<StorageError, TextCase> cases[] = {
      {StorageError::corrupted("Failed to repair database. All roots are corrupted"),
       {"DB corrupted: Failed to repair database. All roots are corrupted",
        "Corrupted(\"Failed to repair database. All roots are corrupted\")"}},
      {StorageError::corrupted("quote \" and \\ and \n"),
       {"DB corrupted: quote \" and \\ and \n", "Corrupted(\"quote \\\" and \\\\ and \\n\")"}},
      {StorageError::value_too_large(3221225473),
       {"The value (length=3221225473) being inserted exceeds the maximum of 3GiB", "ValueTooLarge(3221225473)"}},
      {StorageError::io(IoError::out_of_range()),
       {"I/O error: Index out-of-range.", "Io(Custom { kind: InvalidInput, error: \"Index out-of-range.\" })"}},
      {StorageError::io(IoError::other()), {"I/O error: other error", "Io(Kind(Other))"}},
      {StorageError::lock_poisoned(kLocation),
       {"Poisoned internal lock: tarnlock/lib.cpp:12:7",
        "LockPoisoned(Location { file: \"tarnlock/lib.cpp\", line: 12, col: 7 })"}},
  };
  for (const auto& [error, texts] : cases) expect_texts(error, texts);
}

TEST(ErrorsTest, TableErrorTexts) {
  // The classification of a type name shows in debug only. An absent width prints as None and a
  // present one as Some(12), and debug puts alignment before width although display has them the
  // other way round. In the last row display passes the storage text through unchanged, while
  // debug adds the Storage layer.
  const std::pair<TableError, TextCase> cases[] = {
      {TableError::TableTypeMismatch{"SavedRegion", TypeName::internal("[u8;12]"), TypeName::byte_slice()},
       {"SavedRegion is of type Table<[u8;12], &[u8]>",
        "TableTypeMismatch { table: \"SavedRegion\", key: TypeName { classification: Internal, name: \"[u8;12]\" }, "
        "value: TypeName { classification: Internal, name: \"&[u8]\" } }"}},
      {TableError::TableIsMultimap{"SavedChunk"}, {"SavedChunk is a multimap table", "TableIsMultimap(\"SavedChunk\")"}},
      {TableError::TableIsNotMultimap{"SavedChunk"},
       {"SavedChunk is not a multimap table", "TableIsNotMultimap(\"SavedChunk\")"}},
      {TableError::TypeDefinitionChanged{TypeName::internal("[u8;16]"), 1, std::nullopt},
       {"Current definition of [u8;16] does not match stored definition (width=None, alignment=1)",
        "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"[u8;16]\" }, alignment: 1, "
        "width: None }"}},
      {TableError::TypeDefinitionChanged{TypeName{TypeClassification::UserDefined, "Key"}, 1, 12},
       {"Current definition of Key does not match stored definition (width=Some(12), alignment=1)",
        "TypeDefinitionChanged { name: TypeName { classification: UserDefined, name: \"Key\" }, alignment: 1, "
        "width: Some(12) }"}},
      {TableError::TableDoesNotExist{"SavedChunk"},
       {"Table 'SavedChunk' does not exist", "TableDoesNotExist(\"SavedChunk\")"}},
      {TableError::TableAlreadyOpen{"SavedChunk", kLocation},
       {"Table 'SavedChunk' already opened at: tarnlock/lib.cpp:12:7",
        "TableAlreadyOpen(\"SavedChunk\", Location { file: \"tarnlock/lib.cpp\", line: 12, col: 7 })"}},
      {TableError(StorageError::corrupted("x")), {"DB corrupted: x", "Storage(Corrupted(\"x\"))"}},
  };
  for (const auto& [error, texts] : cases) expect_texts(error, texts);
}

TEST(ErrorsTest, DatabaseTransactionAndCommitErrorTexts) {
  const std::pair<DatabaseError, TextCase> cases[] = {
      {DatabaseError::DatabaseAlreadyOpen{}, {"Database already open. Cannot acquire lock.", "DatabaseAlreadyOpen"}},
      {DatabaseError::RepairAborted{}, {"Database repair aborted.", "RepairAborted"}},
      {DatabaseError::UpgradeRequired{0},
       {"Manual upgrade required. Expected file format version 1, but file is version 0", "UpgradeRequired(0)"}},
      {DatabaseError(StorageError::corrupted("x")), {"DB corrupted: x", "Storage(Corrupted(\"x\"))"}},
  };
  for (const auto& [error, texts] : cases) expect_texts(error, texts);
  // These two are types of their own, so they cannot be rows of the DatabaseError table.
  expect_texts(TransactionError(StorageError::corrupted("x")), {"DB corrupted: x", "Storage(Corrupted(\"x\"))"});
  expect_texts(CommitError(StorageError::io(IoError::other())), {"I/O error: other error", "Storage(Io(Kind(Other)))"});
}

// An error type defined outside the library's headers, as a caller's would be; its display and
// debug overloads sit beside it in the same namespace.
struct DecodeError {
  std::string what;
};
std::string display(const DecodeError& e) { return e.what; }
std::string debug(const DecodeError& e) { return "DecodeError(" + debug_string(e.what) + ")"; }

TEST(ErrorsTest, TarnlockErrorBoxesAnyError) {
  // The outer Io is the TarnlockError case and the inner one the StorageError case, so debug shows
  // both layers while display only puts a prefix before the inner text.
  expect_texts(TarnlockError::io(StorageError::io(IoError::out_of_range())),
               {"Error interacting with database: I/O error: Index out-of-range.",
                "Io(Io(Custom { kind: InvalidInput, error: \"Index out-of-range.\" }))"});
  // A wrapped Storage case adds no text of its own.
  expect_texts(TarnlockError::io(TableError(StorageError::corrupted("x"))),
               {"Error interacting with database: DB corrupted: x", "Io(Storage(Corrupted(\"x\")))"});
  expect_texts(TarnlockError::serialize(DecodeError{"too long"}),
               {"Error serializing data: too long", "Serialize(DecodeError(\"too long\"))"});
  const TarnlockError e = TarnlockError::deserialize(DecodeError{"bad marker"});
  expect_texts(e, {"Error deserializing data: bad marker", "Deserialize(DecodeError(\"bad marker\"))"});
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(e.error.get<DecodeError>(), nullptr);
  EXPECT_EQ(e.error.get<DecodeError>()->what, "bad marker");
  // Asking for a type other than the boxed one gives null, so get can be used to test what is
  // inside.
  EXPECT_EQ(e.error.get<StorageError>(), nullptr);
}

}  // namespace
}  // namespace velk
