// Bricktree map files come from players: any bytes must give a map or an error value, within bounded memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "game/generation/bricktree_map/bricktree_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = generation::map::BrickTreeMap::deserialize(std::span<const std::uint8_t>(data, size));
  if (read) {
    for (const auto& [key, value] : read->entries()) (void)read->find(key);
  } else {
    (void)generation::map::debug_text(read.error());
  }
  return 0;
}
