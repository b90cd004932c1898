#pragma once
// Applying a compressed tree to a brick tree: the carried cells (mask bits set) replace the same cells of the tree,
// every other cell is left as it was. The streams come from peers, map files and the store, so each is decoded
// bounded and checked before the tree is touched; a refused value leaves the tree exactly as it was.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"
#include "game/zstd_context/zstd_context.h"

namespace voxel::compression_as {

struct DecompressionError {
  enum class Kind : std::uint8_t {
    no_nodes,         // a `Sparse` cell that claims zero records
    too_many_nodes,   // more records than one cell's subtree can hold (`value`: the claimed count)
    frame,            // the zstd frame was refused (`frame` says why)
    length,           // the frame decodes to fewer bytes than the records claimed (`value`: the bytes)
    bad_child,        // a child entry that does not name an earlier record of the cell (`value`: the record)
    shared_child,     // a record that two entries name (`value`: the record)
    orphan,           // a record that no entry names (`value`: the record)
    brick_mask,       // a brick whose mask differs from its voxels' flags (`value`: the record)
    tree_full,        // the tree would exceed 2^32 - 1 nodes
  };
  Kind kind;
  unsigned cell = 0;
  std::uint64_t value = 0;
  zstd_context::DecompressError frame{};
  friend bool operator==(const DecompressionError&, const DecompressionError&) = default;
};
std::string display(const DecompressionError& error);

// Replaces the carried cells of `tree`: `Homogenous` sets the root's entry, `Unspecified` empties the cell,
// `Sparse` puts the cell's records, as one run, into the first run of free nodes that holds it whole, else after the
// last node in use (cell after cell in ascending order). Old subtrees of the carried cells are freed first, and free
// nodes at the end of the array cut off, so a cell whose new content is no larger than its old takes the old one's
// place. The free list is rebuilt in ascending order (also with a mask of 0). Then the tree is reclaimed
// (BrickTree::reclaim): once holes are more than half of the array, the nodes are packed down and move. One use of
// this thread's decompression context covers all cells.
base::Result<void, DecompressionError> decompress_into(brick::BrickTree& tree, const CompressedBrickTree& compressed);

}  // namespace voxel::compression_as
