#pragma once
// Writing bricktree maps, for the tool that makes the built-in world and for tests that need map bytes.

#include <cstdint>
#include <vector>

#include "game/generation/bricktree_map/bricktree_map.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace generation::map {

// Appends one entry in the map format: the key's 16 bytes, a cell count of 64, the cells, the mask and extents.
void append_entry(std::vector<std::uint8_t>& out, const RegionKey& key,
                  const voxel::compression_as::CompressedBrickTreeInner& value);

// A whole map: the entry count, then the entries in the order given.
std::vector<std::uint8_t> write_map(
    const std::vector<std::pair<RegionKey, voxel::compression_as::CompressedBrickTreeInner>>& entries);

}  // namespace generation::map
