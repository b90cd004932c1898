/*
 * Turns brick-tree cells into compressed values and keeps a `CompressedBrickTree` in step with its
 * tree. `compress_cell` either takes the root's entry or lets `write_compressed` walk the subtree,
 * whose records go through a sink into a zstd frame. Updates reduce change boxes to a 64-bit cell
 * set and run `compress_cell` for its bits. The sink's `count` ties this together: it gives each
 * record its position and the cell its node total, so `append` must raise it by exactly one.
 */
#include "game/voxel/compression_as/compress.h"

#include <bit>
#include <cstring>

#include "base/fatal.h"
#include "game/zstd_context/zstd_context.h"

namespace voxel::compression_as {
namespace {

using brick::BrickCursor;
using brick::BrickNode;
using brick::BrickTree;

class FrameSink final : public NodeSink {
 public:
  explicit FrameSink(zstd_context::FrameWriter& writer) : writer_(writer) {}
  void append(const BrickNode& node) override {
    // The record is the node's bytes as they lie in memory, so a reader needs the same layout and
    // byte order.
    std::uint8_t record[NODE_BYTES];
    std::memcpy(record, &node, NODE_BYTES);
    writer_.write(record);
    ++count;
  }

 private:
  zstd_context::FrameWriter& writer_;
};

}  // namespace

std::uint32_t write_compressed(const BrickTree& tree, const BrickCursor& node, NodeSink& stream) {
  // A copy, since the entries are rewritten for the stream while the tree keeps its own.
  BrickNode copy = tree.node(node.index);
  // Only slots with a mask bit are filled, so the second loop must walk the same mask.
  std::uint32_t out[64];
  for (std::uint64_t bits = copy.mask; bits != 0; bits &= bits - 1) {
    const auto j = static_cast<unsigned>(std::countr_zero(bits));
    const BrickCursor child = tree.child_cursor(node, j);
    if (node.level > 0) {
      out[j] = write_compressed(tree, child, stream);
    } else {
      stream.append(tree.node(child.index));
      out[j] = stream.count - 1;
    }
  }
  // Read after all children are written and before the node itself: with two bricks at 0 and 1 the
  // node is at 2, and its entries become 0 - 2 = 0xFFFFFFFE and 1 - 2 = 0xFFFFFFFF. Entries
  // without a mask bit keep their value.
  const std::uint32_t position = stream.count;
  for (std::uint64_t bits = copy.mask; bits != 0; bits &= bits - 1) {
    const auto j = static_cast<unsigned>(std::countr_zero(bits));
    copy.entries[j] = out[j] - position;
  }
  stream.append(copy);
  return position;
}

CompressedAsVolume compress_cell(const BrickTree& tree, unsigned cell, std::int32_t level) {
  const BrickNode& root = tree.node(0);
  if (!root.has_child(cell)) return Homogenous{root.entries[cell]};
  std::vector<std::uint8_t> output;
  std::uint32_t nodes = 0;
  {
    auto context = zstd_context::compression_context(level);
    zstd_context::FrameWriter writer(context, output);
    FrameSink sink(writer);
    write_compressed(tree, tree.child_cursor(brick::ROOT_CURSOR, cell), sink);
    // The frame must be finished before `output` is moved into the shared buffer below.
    writer.finish();
    nodes = sink.count;
  }
  return Sparse{make_shared_bytes(std::move(output)), nodes};
}

std::uint64_t cells_of(const world::IAxisAlignedBoundingBox& box) {
  // Needed because a box with min = max = 5 would pass both comparisons below for cell 0.
  if (box.is_empty()) return 0;
  // Per axis, the cell coordinates c with 64c < max and min < 64c + 64, as a 4-bit set.
  unsigned axis[3];
  for (int a = 0; a < 3; ++a) {
    axis[a] = 0;
    for (int c = 0; c < 4; ++c) {
      if (box.max[a] > 64 * c && box.min[a] < 64 * c + 64) axis[a] |= 1u << c;
    }
  }
  std::uint64_t cells = 0;
  for (unsigned i = 0; i < CELL_COUNT; ++i) {
    // Each shift leaves the higher cells' bits in place, and the final `& 1` drops them. Cell 5
    // tests x 1, y 1, z 0.
    if ((axis[0] >> (i % 4)) & (axis[1] >> (i / 4 % 4)) & (axis[2] >> (i / 16)) & 1) cells |= std::uint64_t{1} << i;
  }
  return cells;
}

std::uint64_t changed_cells(std::span<const world::IAxisAlignedBoundingBox> changes) {
  std::uint64_t cells = 0;
  for (const auto& box : changes) cells |= cells_of(box);
  return cells;
}

CompressedBrickTree create_compressed(const glm::uvec3& extents) {
  BR_ASSERT(extents.x <= 256 && extents.y <= 256 && extents.z <= 256, "Extents out-of-range.");
  CompressedBrickTreeInner inner;
  // A default entry would be `Unspecified`, which does not say that the cell is air.
  inner.contents.fill(Homogenous{0});
  inner.mask = ~std::uint64_t{0};
  inner.extents = extents;
  return CompressedBrickTree(std::move(inner));
}

void update_compressed(const BrickTree& tree, CompressedBrickTree& value,
                       std::span<const world::IAxisAlignedBoundingBox> changes, std::int32_t level) {
  update_compressed(tree, value, changed_cells(changes), level);
}

void update_compressed(const BrickTree& tree, CompressedBrickTree& value, std::uint64_t cells, std::int32_t level) {
  CompressedBrickTreeInner& inner = value.make_mut();
  for (std::uint64_t bits = cells; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(bits));
    inner.contents[i] = compress_cell(tree, i, level);
  }
}

CompressedBrickTree compress_tree(const BrickTree& tree, const glm::uvec3& extents, std::int32_t level) {
  CompressedBrickTreeInner inner;
  for (unsigned i = 0; i < CELL_COUNT; ++i) inner.contents[i] = compress_cell(tree, i, level);
  inner.mask = ~std::uint64_t{0};
  inner.extents = extents;
  return CompressedBrickTree(std::move(inner));
}

}  // namespace voxel::compression_as
