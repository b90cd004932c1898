#include "tarnlock/definition_check.h"

#include <utility>

namespace tarnlock {

base::Result<void, velk::TableError> check_table_definition(const TableLayout& layout, StoredTypes stored) {
  // The value type is only looked at when the key type matched: either mismatch reports both stored names.
  if (stored.key_type != layout.key_type() || stored.value_type != layout.value_type()) {
    return base::Err(velk::TableError(velk::TableError::TableTypeMismatch{
        std::string(layout.name), std::move(stored.key_type), std::move(stored.value_type)}));
  }
  if (stored.key_width != std::optional<std::uint64_t>(layout.key_width)) {
    return base::Err(velk::TableError(
        velk::TableError::TypeDefinitionChanged{layout.key_type(), stored.key_alignment, stored.key_width}));
  }
  if (stored.value_width != layout.value_width) {
    return base::Err(velk::TableError(
        velk::TableError::TypeDefinitionChanged{layout.value_type(), stored.value_alignment, stored.value_width}));
  }
  return {};
}

}  // namespace tarnlock
