#include "tarnlock/record_type.h"

#include <string>

namespace tarnlock {

velk::TypeName array_type_name(std::uint64_t n) { return velk::TypeName::internal("[u8;" + std::to_string(n) + "]"); }

velk::TypeName TableLayout::key_type() const { return array_type_name(key_width); }

velk::TypeName TableLayout::value_type() const {
  return value_width ? array_type_name(*value_width) : velk::TypeName::byte_slice();
}

}  // namespace tarnlock
