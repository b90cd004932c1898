/*
 * Serialises compressed regions into one growing byte vector. write_map puts the entry count
 * first, then append_entry adds the entries in the order given, with put copying each number in
 * the host's byte order. Nothing is padded or aligned, so a reader has to take the fields in
 * exactly this order.
 */
#include "game/generation/bricktree_map/writer.h"

#include <cstring>
#include <variant>

namespace generation::map {
namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  // memcpy because `at` can be any offset, so the address may not be aligned for T.
  std::memcpy(out.data() + at, &value, sizeof(T));
}

}  // namespace

void append_entry(std::vector<std::uint8_t>& out, const RegionKey& key,
                  const voxel::compression_as::CompressedBrickTreeInner& value) {
  using namespace voxel::compression_as;
  const auto key_bytes = key.to_bytes();
  out.insert(out.end(), key_bytes.begin(), key_bytes.end());
  put<std::uint64_t>(out, CELL_COUNT);
  for (const CompressedAsVolume& cell : value.contents) {
    // The variant's index is the tag, so reordering the alternatives changes the format. An
    // alternative other than Homogenous or Sparse writes its tag and no payload.
    put<std::uint32_t>(out, static_cast<std::uint32_t>(cell.index()));
    if (const auto* homogenous = std::get_if<Homogenous>(&cell)) {
      put<std::uint32_t>(out, homogenous->value);
    } else if (const auto* sparse = std::get_if<Sparse>(&cell)) {
      const auto bytes = sparse->bytes();
      put<std::uint64_t>(out, bytes.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
      put<std::uint32_t>(out, sparse->nodes);
    }
  }
  put<std::uint64_t>(out, value.mask);
  put<std::uint32_t>(out, value.extents.x);
  put<std::uint32_t>(out, value.extents.y);
  put<std::uint32_t>(out, value.extents.z);
}

std::vector<std::uint8_t> write_map(
    const std::vector<std::pair<RegionKey, voxel::compression_as::CompressedBrickTreeInner>>& entries) {
  std::vector<std::uint8_t> out;
  put<std::uint64_t>(out, entries.size());
  for (const auto& [key, value] : entries) append_entry(out, key, value);
  return out;
}

}  // namespace generation::map
