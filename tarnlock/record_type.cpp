/*
 * Builds a store table definition from a record layout; a layout without a value width gets the
 * variable-width byte-slice type.
 */
#include "tarnlock/record_type.h"

#include <string>

namespace tarnlock {

velk::TableSpec TableLayout::spec() const {
  return velk::TableSpec{std::string(name), velk::array_type_name(key_width), key_width,
                         value_width ? velk::array_type_name(*value_width) : velk::TypeName::byte_slice(),
                         value_width, velk::tree_store::KeyOrder::Bytes};
}

}  // namespace tarnlock
