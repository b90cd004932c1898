#pragma once
// Savepoints: a committed state pinned by its roots, transaction id and the allocator state of every region.
// Persistent savepoints live in the system tree's "persistent_savepoints" table; "next_savepoint_id" holds the
// counter. Stored form of a savepoint (little-endian, unaligned; exactly 100 + n x L bytes):
//   0 1 version   1 8 id   9 8 transaction id
//   17 / 42 / 67: user, system, freed root: 1 present byte (0 or 1), 8 page number, 16 checksum
//   92 4 n = region states   96 4 L = bytes of each state   100 n x L the states

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "velk/database/transaction_tracker.h"
#include "velk/database/types.h"

namespace velk {

inline constexpr std::string_view SAVEPOINT_TABLE = "persistent_savepoints";
inline constexpr std::string_view NEXT_SAVEPOINT_TABLE = "next_savepoint_id";
// The two system tables' shapes.
TableSpec savepoint_table_spec();
TableSpec next_savepoint_table_spec();

struct SavepointError {
  struct InvalidSavepoint {
    friend bool operator==(const InvalidSavepoint&, const InvalidSavepoint&) = default;
  };
  std::variant<InvalidSavepoint, StorageError> value;
  friend bool operator==(const SavepointError&, const SavepointError&) = default;
};
std::string display(const SavepointError& e);

// The savepoint record. A persistent one read from the store leaves the tracker as it is when dropped.
struct SavepointRecord {
  std::uint8_t version = 0;
  SavepointId id = 0;
  TransactionId transaction_id;
  std::optional<BtreeRoot> user_root;
  std::optional<BtreeRoot> system_root;
  std::optional<BtreeRoot> freed_root;
  std::vector<std::vector<std::uint8_t>> regional_allocators;

  std::vector<std::uint8_t> to_bytes() const;
  // Bytes that break the format (a present byte other than 0 or 1, a wrong length) are Corrupted.
  static base::Result<SavepointRecord, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SavepointRecord&, const SavepointRecord&) = default;
};

// A TableError met on a system table: a storage error unchanged, any other Corrupted as "<context>: <text>".
StorageError system_table_error(const TableError& error, std::string_view context);

}  // namespace velk
