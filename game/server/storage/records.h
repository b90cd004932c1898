#pragma once
// The server's three record types in its world store, with their keys:
//
//   SavedChunk            key: chunk position x, y, z (i32 LE each, in chunks)      value: MessagePack of the chunk
//   SavedRegion           key: region key (below)                                   value: MessagePack of the region
//   SavedRegionDirtiness  key: region key                                           value: one byte, stored as is
//
// Region key, 16 bytes: x, y, z of the region's minimum corner in full-resolution voxels (i32 LE each), the level of
// detail, three zero bytes. Keys compare as unsigned bytes, so table order is not coordinate order.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"
#include "game/voxel/compression_as/message_pack.h"

namespace voxel::compression_as {
// The decoder's error as the store's debug texts show it: MessagePackError { message: "..." }.
std::string debug(const MessagePackError& error);
}  // namespace voxel::compression_as

namespace storage {

using ChunkKey = std::array<std::uint8_t, 12>;
using RegionKeyBytes = std::array<std::uint8_t, 16>;

ChunkKey chunk_key(const glm::ivec3& chunk);
RegionKeyBytes region_key(const glm::ivec3& min_corner, std::uint8_t level);

struct SavedChunk {
  static constexpr std::string_view table_name = "SavedChunk";
  static constexpr std::size_t key_width = 12;
  static constexpr std::optional<std::size_t> value_width = std::nullopt;
  using Value = voxel::compression_as::CompressedBrickTree;
  static std::vector<std::uint8_t> encode(const Value& tree) { return voxel::compression_as::serialize(tree); }
  static base::Result<Value, voxel::compression_as::MessagePackError> decode(std::span<const std::uint8_t> bytes) {
    return voxel::compression_as::deserialize(bytes);
  }
};

struct SavedRegion {
  static constexpr std::string_view table_name = "SavedRegion";
  static constexpr std::size_t key_width = 16;
  static constexpr std::optional<std::size_t> value_width = std::nullopt;
  using Value = voxel::compression_as::CompressedBrickTree;
  static std::vector<std::uint8_t> encode(const Value& tree) { return voxel::compression_as::serialize(tree); }
  static base::Result<Value, voxel::compression_as::MessagePackError> decode(std::span<const std::uint8_t> bytes) {
    return voxel::compression_as::deserialize(bytes);
  }
};

// Bit cx + 2 cy + 4 cz is set when the child region in that octant changed since the region was stored; 0 is clean.
struct SavedRegionDirtiness {
  static constexpr std::string_view table_name = "SavedRegionDirtiness";
  static constexpr std::size_t key_width = 16;
  static constexpr std::optional<std::size_t> value_width = 1;
  using Value = std::uint8_t;
  static std::array<std::uint8_t, 1> encode(Value dirty_children) { return {dirty_children}; }
  static Value decode(std::span<const std::uint8_t> bytes) { return bytes[0]; }
};

}  // namespace storage
