#pragma once
// Stored forms the database layer adds on top of the page and tree formats: table definitions (the values of a
// table tree), type names, freed-tree keys and values.
//
// TableDefinition (little-endian, unaligned):
//   0  1  table type: 1 Normal, 2 Multimap          27 4  key width (0 when absent)
//   1  1  root present (any nonzero byte reads as)   31 1  value width present
//   2  8  root page number (0 when absent)           32 4  value width (0 when absent)
//   10 16 root checksum (0 when absent)              36 4  key alignment      40 4  value alignment
//   26 1  key width present                          44 4  n = stored key type name length
//   48 n  key type name, then the value type name to the end. A type name: classification byte, then UTF-8.
//
// FreedTree: key (transaction id u64, page list index u64); value 802 bytes: u16 count, up to 100 page numbers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/types.h"
#include "velk/tree_store/btree_base.h"

namespace velk {

enum class TableType : std::uint8_t { Normal = 1, Multimap = 2 };

// "[u8;N]": the type name of a fixed-size byte array.
TypeName array_type_name(std::uint64_t n);

std::vector<std::uint8_t> type_name_to_bytes(const TypeName& name);
// A classification byte other than 1 or 2, or a name that is not UTF-8, is Corrupted.
base::Result<TypeName, StorageError> type_name_from_bytes(std::span<const std::uint8_t> bytes);

struct TableDefinition {
  TableType table_type = TableType::Normal;
  std::optional<BtreeRoot> root;
  std::optional<std::uint64_t> key_width;
  std::optional<std::uint64_t> value_width;
  std::uint64_t key_alignment = 1;
  std::uint64_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  std::vector<std::uint8_t> to_bytes() const;
  // A record too short for its fields or with bytes outside the format is Corrupted (stored bytes are outside
  // input once a store is reopened).
  static base::Result<TableDefinition, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const TableDefinition&, const TableDefinition&) = default;
};

// What an opener expects of a table: its name, key and value types with their fixed widths (none: variable), and
// the key order of its tree. Every type of this store has alignment 1.
struct TableSpec {
  std::string name;
  TypeName key_type;
  std::optional<std::uint64_t> key_width;
  TypeName value_type;
  std::optional<std::uint64_t> value_width;
  tree_store::KeyOrder key_order = tree_store::KeyOrder::Bytes;

  tree_store::TreeTypes types() const { return {key_width, value_width, key_order}; }
  // The definition of a new, empty table of this shape.
  TableDefinition new_definition() const;
};

// The opener's type check of a stored definition: type names first, then the key width, then the value width.
base::Result<void, TableError> check_table_definition(const TableSpec& spec, const TableDefinition& definition);

inline constexpr std::size_t FREED_TREE_KEY_SIZE = 16;
inline constexpr std::size_t FREED_PAGES_PER_ENTRY = 100;
inline constexpr std::size_t FREED_TREE_VALUE_SIZE = 2 + 8 * FREED_PAGES_PER_ENTRY;  // 802

struct FreedTreeKey {
  std::uint64_t transaction_id = 0;
  std::uint64_t page_list_index = 0;
  std::array<std::uint8_t, FREED_TREE_KEY_SIZE> to_bytes() const;
  static FreedTreeKey from_bytes(std::span<const std::uint8_t> bytes);  // 16 bytes
  friend auto operator<=>(const FreedTreeKey&, const FreedTreeKey&) = default;
};

// The page numbers of a freed-tree value; a count beyond the value's bytes is Corrupted.
base::Result<std::vector<PageNumber>, StorageError> freed_pages_from_value(std::span<const std::uint8_t> value);
std::vector<std::uint8_t> freed_pages_value(std::span<const PageNumber> pages);  // up to 100; 802 bytes

}  // namespace velk
