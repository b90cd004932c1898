/*
 * Builds region keys from voxel corners, chunk positions and parent regions, turns them into 16
 * bytes and back, and words the refusal of keys and cells. Building and parsing do not validate:
 * from_bytes takes what it is given, and region_key_fault is the separate step that judges the
 * result. Coordinates are shifted and masked as unsigned values, so negative ones round and wrap
 * in two's complement without signed overflow.
 */
#include "game/network/codec/region_key.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/fatal.h"

namespace chunk {

RegionKey RegionKey::from_corner(glm::ivec3 corner, std::uint8_t lod) {
  // Level 8 gives the mask 0xFFFFFF00, which rounds toward minus infinity: 300 becomes 256 and -1
  // becomes -256.
  const std::uint32_t mask = 0xFFFFFFFFu << (lod % 32);
  auto align = [mask](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & mask); };
  return RegionKey{align(corner.x), align(corner.y), align(corner.z), lod, {}};
}

RegionKey RegionKey::of_chunk(glm::ivec3 chunk_position) {
  // Chunk -1 becomes corner -256. Bits pushed past bit 31 are lost, so a position must lie in
  // -2^23 to 2^23 - 1 to keep its place.
  auto shift = [](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8); };
  return RegionKey{shift(chunk_position.x), shift(chunk_position.y), shift(chunk_position.z), 8, {}};
}

RegionKey RegionKey::child(unsigned octant) const {
  BR_ASSERT(lod > 0, "A level-0 region has no children.");
  // Half the parent's edge, which is the child's whole edge. At level 9 it is 256, so octant 5
  // (binary 101) adds 256 to x and z and leaves y alone.
  const std::uint32_t half = 1u << ((lod - 1) % 32);
  auto offset = [half](std::int32_t v, unsigned bit) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + bit * half);
  };
  return RegionKey{offset(x, octant & 1), offset(y, (octant >> 1) & 1), offset(z, (octant >> 2) & 1),
                   static_cast<std::uint8_t>(lod - 1), {}};
}

std::array<std::uint8_t, 16> RegionKey::to_bytes() const {
  std::array<std::uint8_t, 16> b{};
  // memcpy keeps the host's byte order, so the little-endian form depends on a little-endian host.
  std::memcpy(b.data(), &x, 4);
  std::memcpy(b.data() + 4, &y, 4);
  std::memcpy(b.data() + 8, &z, 4);
  b[12] = lod;
  b[13] = reserved[0];
  b[14] = reserved[1];
  b[15] = reserved[2];
  return b;
}

RegionKey RegionKey::from_bytes(std::span<const std::uint8_t, 16> b) {
  RegionKey k;
  std::memcpy(&k.x, b.data(), 4);
  std::memcpy(&k.y, b.data() + 4, 4);
  std::memcpy(&k.z, b.data() + 8, 4);
  k.lod = b[12];
  // Kept as received, not zeroed, so that region_key_fault can still see bytes that were set.
  k.reserved = {b[13], b[14], b[15]};
  return k;
}

std::optional<std::string> region_key_fault(const RegionKey& key) {
  if (key.reserved != std::array<std::uint8_t, 3>{}) {
    return fmt::format("invalid value: region key reserved bytes [{}, {}, {}], expected zero reserved bytes",
                       key.reserved[0], key.reserved[1], key.reserved[2]);
  }
  // Must come before the shifts below: a level of 32 or more would make 1u << lod undefined.
  if (key.lod < kMinRegionLevel || key.lod > kMaxRegionLevel) {
    return fmt::format("invalid value: region level {}, expected a level {} <= l <= {}", key.lod, kMinRegionLevel,
                       kMaxRegionLevel);
  }
  // At level 8 this is 255: corner 300 leaves 44 and is refused, while -256 leaves 0 and passes.
  const std::uint32_t low = (1u << key.lod) - 1;
  const auto misaligned = [low](std::int32_t v) { return (static_cast<std::uint32_t>(v) & low) != 0; };
  if (misaligned(key.x) || misaligned(key.y) || misaligned(key.z)) {
    return fmt::format("invalid value: region corner ({}, {}, {}) at level {}, expected multiples of {}", key.x,
                       key.y, key.z, key.lod, low + 1);
  }
  // Boxes are half-open with 32-bit corners: a region at the top of the range would have a maximum of 2^31.
  const auto leaves_range = [&key](std::int32_t v) {
    // Summed in 64 bits so that it cannot overflow. At level 8 the corner 2^31 - 256 reaches 2^31
    // and is refused; 2^31 - 512 is the highest one accepted.
    return std::int64_t{v} + (std::int64_t{1} << key.lod) > std::numeric_limits<std::int32_t>::max();
  };
  if (leaves_range(key.x) || leaves_range(key.y) || leaves_range(key.z)) {
    return fmt::format("invalid value: region corner ({}, {}, {}) at level {}, expected a region inside the 32-bit "
                       "coordinate range",
                       key.x, key.y, key.z, key.lod);
  }
  return std::nullopt;
}

bool cell_in_range(std::int64_t cell, std::uint8_t level) {
  const std::int64_t lowest = std::int64_t{std::numeric_limits<std::int32_t>::min()} >> level;
  // At level 8 the cells run from -8388608 to 8388606. Cell 8388607 is left out because its region
  // would end at exactly 2^31.
  const std::int64_t highest = (std::int64_t{std::numeric_limits<std::int32_t>::max()} >> level) - 1;
  return cell >= lowest && cell <= highest;
}

std::optional<std::string> region_cell_fault(std::int64_t x, std::int64_t y, std::int64_t z, std::uint8_t level) {
  if (cell_in_range(x, level) && cell_in_range(y, level) && cell_in_range(z, level)) return std::nullopt;
  return fmt::format("invalid value: region cell ({}, {}, {}) at level {}, expected a cell inside the 32-bit "
                     "coordinate range",
                     x, y, z, level);
}

}  // namespace chunk
