#include "game/network/codec/chunk_records.h"

#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

namespace network::codec {

namespace {
// A block and its mask in the map, with the map's control byte and slack.
constexpr std::size_t kRegionSetEntryMemory = 32;
}  // namespace

void encode(PayloadEncoder& e, const chunk::RegionKey& key) {
  e.i32(key.x);
  e.i32(key.y);
  e.i32(key.z);
  e.u8(key.lod);
  for (std::uint8_t b : key.reserved) e.u8(b);
}

void decode(PayloadDecoder& d, chunk::RegionKey& key) {
  if (!d.charge(sizeof(chunk::RegionKey))) return;
  key.x = d.i32();
  key.y = d.i32();
  key.z = d.i32();
  key.lod = d.u8();
  for (std::uint8_t& b : key.reserved) b = d.u8();
  if (d.failed()) return;
  if (auto fault = chunk::region_key_fault(key)) d.fail(std::move(*fault));
}

void encode(PayloadEncoder& e, const chunk::RegionSet& set) {
  e.count(set.masks.size());
  for (const auto& [block, mask] : set.masks) {
    e.i32(block[0]);
    e.i32(block[1]);
    e.i32(block[2]);
    e.u64(mask);
  }
}

void decode(PayloadDecoder& d, chunk::RegionSet& set) {
  const std::uint64_t c = d.count();
  set.masks.clear();
  set.masks.reserve(d.reserve_count(c, kRegionSetReserveCap, 20));
  for (std::uint64_t i = 0; i < c && !d.failed(); ++i) {
    chunk::BlockKey block{d.i32(), d.i32(), d.i32()};
    const std::uint64_t mask = d.u64();
    if (!d.charge(kRegionSetEntryMemory)) break;
    set.masks.insert_or_assign(block, mask);  // the later of two equal keys wins
  }
  if (d.failed()) set.masks.clear();
}

}  // namespace network::codec
