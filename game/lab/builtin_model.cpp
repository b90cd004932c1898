#include "game/lab/builtin_model.h"

#include <cstddef>
#include <string>
#include <utility>

#include "base/fatal.h"

namespace lab {
namespace detail {
extern const char kBuiltinModelBytes[];
extern const std::size_t kBuiltinModelSize;
}  // namespace detail

std::span<const std::uint8_t> builtin_model_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(detail::kBuiltinModelBytes), detail::kBuiltinModelSize};
}

generation::map::BrickTreeMap load_builtin_model() {
  auto read = generation::map::BrickTreeMap::deserialize(builtin_model_bytes());
  if (!read) base::fatal("Failed to deserialize model.: " + generation::map::debug_text(read.error()));
  return std::move(read).value();
}

}  // namespace lab
