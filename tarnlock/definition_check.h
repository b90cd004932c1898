#pragma once
// The typed check every opener of a record table applies to the definition the table tree holds (after the tree
// itself refused multimap definitions and alignments other than 1): the stored type names first, then the widths.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "tarnlock/record_type.h"
#include "velk/page_store/errors.h"

namespace tarnlock {

// What a stored definition says about its key and value types.
struct StoredTypes {
  velk::TypeName key_type;
  velk::TypeName value_type;
  std::optional<std::uint64_t> key_width;
  std::optional<std::uint64_t> value_width;
  std::uint64_t key_alignment = 1;
  std::uint64_t value_alignment = 1;
};

// TableTypeMismatch when either stored type name differs from the layout's (classification and name), carrying
// both stored names; else TypeDefinitionChanged for the first width that differs, naming the expected type with
// the stored alignment and width.
base::Result<void, velk::TableError> check_table_definition(const TableLayout& layout, StoredTypes stored);

}  // namespace tarnlock
