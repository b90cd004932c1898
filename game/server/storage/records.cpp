/*
 * Builds the world store's keys byte by byte, independent of the machine's byte order, and formats
 * decoder errors as text.
 */
#include "game/server/storage/records.h"

#include <fmt/format.h>

#include "velk/page_store/errors.h"

namespace voxel::compression_as {

std::string debug(const MessagePackError& error) {
  return fmt::format("MessagePackError {{ message: {} }}", velk::debug_string(error.message));
}

}  // namespace voxel::compression_as

namespace storage {
namespace {
// Shifting the unsigned form gives negatives their two's complement bytes: -2 becomes FE FF FF FF.
void put_i32(std::uint8_t* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}
}  // namespace

ChunkKey chunk_key(const glm::ivec3& chunk) {
  ChunkKey key{};
  for (int axis = 0; axis < 3; ++axis) put_i32(key.data() + 4 * axis, chunk[axis]);
  return key;
}

RegionKeyBytes region_key(const glm::ivec3& min_corner, std::uint8_t level) {
  // Zeroing matters: bytes 13 to 15 are never written below, yet belong to the key.
  RegionKeyBytes key{};
  for (int axis = 0; axis < 3; ++axis) put_i32(key.data() + 4 * axis, min_corner[axis]);
  key[12] = level;
  return key;
}

}  // namespace storage
