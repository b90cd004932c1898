/*
 * Exposes the map bytes linked into the program as a span and parses them into a map. The
 * unwatched loader goes through the watched one, which tells a requested stop apart from a failed
 * read.
 */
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
  base::Progress unwatched;
  return *load_builtin_model(unwatched);
}

std::optional<generation::map::BrickTreeMap> load_builtin_model(base::Progress& progress) {
  auto read = generation::map::BrickTreeMap::deserialize(builtin_model_bytes(), progress);
  // Tested before the fatal branch, so a stop gives an empty result instead of ending the program.
  if (!read && read.error().kind == generation::map::MapError::Kind::stopped) return std::nullopt;
  if (!read) base::fatal("Failed to deserialize model.: " + generation::map::debug_text(read.error()));
  return std::move(read).value();
}

}  // namespace lab
