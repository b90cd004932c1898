#pragma once
// Sets of chunks (or of region cells) travel as a ChunkMaskMap (game/chunk/chunk_mask_map.h). On the wire: a u64
// count, then per block i32 x, y, z and the u64 mask; a block whose mask is 0 is dropped on arrival.

#include <cstddef>

#include "game/chunk/chunk_mask_map.h"
#include "game/network/codec/region_key.h"

namespace chunk {

struct RegionSet {
  ChunkMaskMap masks;
  bool operator==(const RegionSet&) const = default;
};

}  // namespace chunk

namespace network::codec {
class PayloadEncoder;
class PayloadDecoder;

void encode(PayloadEncoder& e, const ::chunk::RegionKey& key);
// Refuses keys that no sound peer sends (region_key_fault).
void decode(PayloadDecoder& d, ::chunk::RegionKey& key);
void encode(PayloadEncoder& e, const ::chunk::RegionSet& set);
// Refuses sets naming a cell outside the range of its level (`cell_level`: 8 for chunks), see region_cell_fault.
void decode(PayloadDecoder& d, ::chunk::RegionSet& set, std::uint8_t cell_level);

// Advance reservations, in elements: 1 MiB over the element's stored size.
inline constexpr std::size_t kRegionSetReserveCap = 43'690;
inline constexpr std::size_t kRegionKeyReserveCap = 65'536;
inline constexpr std::size_t kRegionPairReserveCap = 43'690;
}  // namespace network::codec
