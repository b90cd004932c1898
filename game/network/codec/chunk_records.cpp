#include "game/network/codec/chunk_records.h"

#include <bit>
#include <optional>
#include <string>

#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

namespace network::codec {

namespace {
// A block and its mask in the map, with the map's control byte and slack.
constexpr std::size_t kRegionSetEntryMemory = 32;

// The first cell of the block (in mask order) that lies outside its level's range, as the refusal's text.
std::optional<std::string> block_fault(const chunk::BlockKey& block, std::uint64_t mask, std::uint8_t level) {
  // The range is one interval per axis: a block whose first and last cells lie in it has every cell in it. Sets
  // from a peer can name millions of cells, so only a block at the edge of the range is looked at cell by cell.
  const auto whole_block_in_range = [&](int axis) {
    return chunk::cell_in_range(block[axis], level) && chunk::cell_in_range(std::int64_t{block[axis]} + 3, level);
  };
  if (whole_block_in_range(0) && whole_block_in_range(1) && whole_block_in_range(2)) return std::nullopt;
  for (std::uint64_t m = mask; m != 0; m &= m - 1) {
    const int i = std::countr_zero(m);
    auto fault = chunk::region_cell_fault(std::int64_t{block[0]} + (i & 3), std::int64_t{block[1]} + ((i >> 2) & 3),
                                          std::int64_t{block[2]} + (i >> 4), level);
    if (fault) return fault;
  }
  return std::nullopt;
}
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

void decode(PayloadDecoder& d, chunk::RegionSet& set, std::uint8_t cell_level) {
  const std::uint64_t c = d.count();
  set.masks.clear();
  set.masks.reserve(d.reserve_count(c, kRegionSetReserveCap, 20));
  const bool complete = d.for_each_counted(c, [&] {
    chunk::BlockKey block{d.i32(), d.i32(), d.i32()};
    const std::uint64_t mask = d.u64();
    if (!d.charge(kRegionSetEntryMemory)) return;
    if (auto fault = block_fault(block, mask, cell_level)) {
      d.fail(std::move(*fault));
      return;
    }
    set.masks.insert_or_assign(block, mask);  // the later of two equal keys wins
  });
  if (!complete) set.masks.clear();
}

}  // namespace network::codec
