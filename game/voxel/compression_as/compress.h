#pragma once
// Compressing brick-tree cells. A `Sparse` cell's stream is the cell's subtree as 264-byte node records in
// post-order: every node after its children, children in ascending cell index, the cell's top node last. Child
// entries become the child's stream position minus the node's own, modulo 2^32 (so always "backwards"), which lets
// the run of records land at any base index of a node vector unchanged. Bricks are written as they stand.

#include <cstdint>
#include <span>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"
#include "game/world/bounding_box.h"

namespace voxel::compression_as {

// Receives node records in stream order; `count` is the number written so far.
class NodeSink {
 public:
  virtual void append(const brick::BrickNode& node) = 0;
  std::uint32_t count = 0;

 protected:
  ~NodeSink() = default;
};

// Appends the subtree below `node` (level 1 for a child of the root, 0 for a node whose children are bricks) and
// returns the stream position of `node`.
std::uint32_t write_compressed(const brick::BrickTree& tree, const brick::BrickCursor& node, NodeSink& stream);

// Cell i of the tree's root: `Homogenous` with the root's entry when the root has no child there, else `Sparse` with
// the cell's subtree compressed at `level` with this thread's compression context.
CompressedAsVolume compress_cell(const brick::BrickTree& tree, unsigned cell, std::int32_t level);

// The root cells that a box overlaps (bit i for cell i); none for a box that is empty on any axis.
std::uint64_t cells_of(const world::IAxisAlignedBoundingBox& box);
// The root cells that some box overlaps.
std::uint64_t changed_cells(std::span<const world::IAxisAlignedBoundingBox> changes);

// The compressed form of a freshly allocated tree of these extents: every cell `Homogenous` 0, mask all ones.
// An extent above 256 stops the program with "Extents out-of-range.".
CompressedBrickTree create_compressed(const glm::uvec3& extents);

// Brings `value` up to date after writes whose change boxes are `changes`: every cell that a box overlaps is
// recompressed from `tree`, every other cell is kept. The value is made unique first (also when nothing changed),
// so copies handed out earlier keep their contents.
void update_compressed(const brick::BrickTree& tree, CompressedBrickTree& value,
                       std::span<const world::IAxisAlignedBoundingBox> changes, std::int32_t level);
// The same for a set of cells (bit i for cell i).
void update_compressed(const brick::BrickTree& tree, CompressedBrickTree& value, std::uint64_t cells,
                       std::int32_t level);

// All 64 cells of the tree, mask all ones.
CompressedBrickTree compress_tree(const brick::BrickTree& tree, const glm::uvec3& extents, std::int32_t level);

}  // namespace voxel::compression_as
