#pragma once
// A region of the world at one level of detail, and its 16-byte form: x, y, z little-endian, the level, three zero
// bytes. The same bytes are its store key and its wire form.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <glm/vec3.hpp>

namespace chunk {

struct RegionKey {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint8_t lod = 0;
  std::array<std::uint8_t, 3> reserved{};

  // Clears the low `lod` bits of each coordinate (shift count modulo 32), so the key is aligned wherever the
  // corner was.
  static RegionKey from_corner(glm::ivec3 corner, std::uint8_t lod);
  static RegionKey of_chunk(glm::ivec3 chunk_position);
  // Child octant i = dx + 2dy + 4dz, one level down.
  RegionKey child(unsigned octant) const;

  std::array<std::uint8_t, 16> to_bytes() const;
  static RegionKey from_bytes(std::span<const std::uint8_t, 16> bytes);

  bool operator==(const RegionKey&) const = default;

  template <class H>
  friend H AbslHashValue(H h, const RegionKey& k) {
    return H::combine(std::move(h), k.x, k.y, k.z, k.lod, k.reserved);
  }
};

// Levels that cross the network: chunks (8) and the two coarser levels the clients ask for.
inline constexpr std::uint8_t kMinRegionLevel = 8;
inline constexpr std::uint8_t kMaxRegionLevel = 10;

// Why a key from a peer is refused (reserved bytes set, a level outside the used range, a corner that is not a
// multiple of 2^lod, a region whose far side corner + 2^lod leaves the 32-bit range), as the decoder's text; nothing
// when the key is sound.
std::optional<std::string> region_key_fault(const RegionKey& key);

// Cells count regions of one level (chunks at level 8): cell c covers voxels c * 2^level up to (c + 1) * 2^level.
// A cell is sound when its region is, so its box's exclusive maximum still fits 32 bits.
bool cell_in_range(std::int64_t cell, std::uint8_t level);
// Why a cell from a peer is refused, as the decoder's text; nothing when it is sound.
std::optional<std::string> region_cell_fault(std::int64_t x, std::int64_t y, std::int64_t z, std::uint8_t level);

}  // namespace chunk
