#pragma once
// Downscaling: a region of level of detail L + 1 holds the 2 x 2 x 2 regions of level L below it at half their
// resolution. The destination tree's root cells are rewritten in place from up to eight source trees; a cell whose
// source is absent keeps what it held.
//
// Source index of the finer region at offset (x, y, z), each 0 or 1: x + 2y + 4z. A coarse cell (cx, cy, cz) of any
// node is covered by source (cx >> 1) + 2(cy >> 1) + 4(cz >> 1) and in it by the eight cells
// (2(cx & 1) + i) + 4(2(cy & 1) + j) + 16(2(cz & 1) + k), numbered t = i + 2j + 4k.
//
// Uniform cells are copied as they are wherever eight equal uniform source cells cover a whole destination cell, at
// any level above the bricks. Inside bricks a coarse voxel is the first of its 2 x 2 x 2 fine voxels that is present
// (bit 31 set), trying x before y before z, else empty: a uniform source word without bit 31 yields empty voxels.
//
// Node allocation is deterministic: cells in ascending order, a cell's node taken before its lower levels take
// theirs, the free list before growth. Trees therefore come out identical in node indices and free-list order.

#include <array>
#include <cstdint>

#include "game/voxel/brick/brick_tree.h"

namespace voxel::downscale {

// One cell of a tree as the levels hand it down: a node (`tree` present, `value` its index in that tree) or a
// uniform cell (`tree` absent, `value` its word). `parent`, `child` and `level` say where the cell sits.
template <class Tree>
struct BasicNodeRef {
  Tree* tree = nullptr;
  std::uint32_t value = 0;
  std::uint32_t parent = 0;
  std::uint8_t child = 0;
  std::uint8_t level = 0;
};
using NodeRef = BasicNodeRef<const brick::BrickTree>;
using DestinationRef = BasicNodeRef<brick::BrickTree>;
using SourceRefs = std::array<NodeRef, 8>;

// Rewrites the root cells of `destination` covered by the present sources (index = source index). A source is
// never the destination.
void downscale_root(brick::BrickTree& destination, const std::array<const brick::BrickTree*, 8>& sources);

// Rewrites all 64 cells of destination node `d` (level 1 or more) from the eight source cubes it covers.
void downscale_node(const DestinationRef& d, const SourceRefs& sources);

// Rewrites all 64 bricks of level-0 destination node `d` from the eight level-0 source cubes it covers.
void downscale_brick_level(const DestinationRef& d, const SourceRefs& sources);

// The eight source root cells that destination root cell d covers, as a set over the source root's cells.
constexpr std::uint64_t source_cells_mask(unsigned d) {
  return std::uint64_t{0x00330033} << (2 * (d & 1) + 8 * ((d >> 2) & 1) + 32 * ((d >> 4) & 1));
}

}  // namespace voxel::downscale
