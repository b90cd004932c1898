#pragma once
// Test and benchmark maps that are slow to read on purpose: every region's 64 cells are one detailed cell with
// every brick mixed, so each region's check decompresses and walks all of it.

#include <cstdint>
#include <utility>
#include <vector>

#include "game/generation/bricktree_map/writer.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"

namespace generation::map::testing {

// The map's bytes, one such region at each key `key_of(i)` for i below `regions`.
template <class KeyOf>
std::vector<std::uint8_t> detailed_map(int regions, KeyOf key_of) {
  const voxel::brick::BrickTree tree = voxel::testkit::tree_with_cells(
      [](unsigned) { return 0u; }, 1, [](int x, int y, int z) { return ((x ^ y ^ z) & 1) != 0 ? 0xFF336699u : 0u; });
  const auto cell = voxel::compression_as::compress_cell(tree, 0, 3);
  voxel::compression_as::CompressedBrickTreeInner region;
  for (auto& slot : region.contents) slot = cell;
  region.mask = ~std::uint64_t{0};
  region.extents = {256, 256, 256};
  std::vector<std::pair<chunk::RegionKey, voxel::compression_as::CompressedBrickTreeInner>> entries;
  for (int i = 0; i < regions; ++i) entries.push_back({key_of(i), region});
  return write_map(entries);
}

}  // namespace generation::map::testing
