#pragma once
// The scene of the built-in world, "Brickvale": rolling grass land with hills and a rocky mountain, a walled castle
// with red-roofed towers and a golden dome, a stepped sandstone pyramid ringed by glowing posts, trees, and a
// floating island above the castle. Everything is written with the engine's own signed-distance shapes and brick
// writers, region by region, so the map is the same on every machine.
//
// The map's grid: level 8, the 8 x 4 x 5 regions over (-1024, -256, -768)-(1024, 768, 512); level 9, the 4 x 3 x 3
// regions over the same box widened to multiples of 512; level 10, the 2 x 2 x 2 regions over it widened to
// multiples of 1024. Levels 9 and 10 are downscales of the finer level.

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "game/network/codec/region_key.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace lab {

// Corners of the grid's regions at each level, in map order (level 8, then 9, then 10; x fastest, then y, then z).
std::vector<chunk::RegionKey> grid_keys(std::uint8_t lod);

// The level-8 region's tree.
voxel::brick::BrickTree build_region(glm::ivec3 corner);

// The coarse region of `key` (level 9 or 10) from its eight finer regions, by source index x + 2y + 4z; a null source
// is a region outside the grid and leaves its part empty.
voxel::brick::BrickTree downscale_region(const std::array<const voxel::brick::BrickTree*, 8>& finer);

// Every entry of the built-in map, compressed at `zstd_level`, built on up to `threads` threads.
std::vector<std::pair<chunk::RegionKey, voxel::compression_as::CompressedBrickTreeInner>> build_map_entries(
    int zstd_level, unsigned threads);

}  // namespace lab
