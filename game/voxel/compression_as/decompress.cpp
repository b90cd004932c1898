#include "game/voxel/compression_as/decompress.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.h"

namespace voxel::compression_as {
namespace {

using brick::BrickNode;
using brick::BrickTree;
using brick::NO_NODE;
using brick::NodeArray;
using Kind = DecompressionError::Kind;

// Per-thread scratch reused from run to run: the reference count of each record of the cell being checked, and the
// free-node set of the tree being rebuilt.
struct Scratch {
  std::vector<std::uint8_t> references;
  std::vector<std::uint64_t> free_nodes;
};
thread_local Scratch scratch;

std::uint64_t load_mask(const std::uint8_t* record) {
  std::uint64_t mask;
  std::memcpy(&mask, record, 8);
  return mask;
}

std::uint32_t load_entry(const std::uint8_t* record, unsigned j) {
  std::uint32_t entry;
  std::memcpy(&entry, record + 8 + 4 * j, 4);
  return entry;
}

base::Result<void, DecompressionError> error(Kind kind, unsigned cell, std::uint64_t value = 0) {
  return base::Err(DecompressionError{kind, cell, value, {}});
}

// The records of one cell must form exactly one subtree: the top node last at level 1, level-0 children and their
// bricks, every child entry naming an earlier record, every record but the top named exactly once, brick masks
// equal to their voxels' flags. Checked iteratively over the two fixed levels.
base::Result<void, DecompressionError> check_cell(const std::uint8_t* records, std::uint32_t count, unsigned cell) {
  std::vector<std::uint8_t>& references = scratch.references;
  references.assign(count, 0);
  auto record = [&](std::uint32_t position) { return records + std::size_t{position} * NODE_BYTES; };
  // Names the child of cell j of the record at `position`; counts the reference.
  auto child = [&](std::uint32_t position, unsigned j, std::uint32_t& out) -> base::Result<void, DecompressionError> {
    out = position + load_entry(record(position), j);
    if (out >= position) return error(Kind::bad_child, cell, position);
    if (references[out]++ != 0) return error(Kind::shared_child, cell, out);
    return {};
  };
  const std::uint32_t top = count - 1;
  for (std::uint64_t bits = load_mask(record(top)); bits != 0; bits &= bits - 1) {
    std::uint32_t node = 0;
    BR_TRY(child(top, static_cast<unsigned>(std::countr_zero(bits)), node));
    for (std::uint64_t inner = load_mask(record(node)); inner != 0; inner &= inner - 1) {
      std::uint32_t brick = 0;
      BR_TRY(child(node, static_cast<unsigned>(std::countr_zero(inner)), brick));
      std::uint64_t flags = 0;
      for (unsigned k = 0; k < 64; ++k) flags |= std::uint64_t{load_entry(record(brick), k) >> 31} << k;
      if (flags != load_mask(record(brick))) return error(Kind::brick_mask, cell, brick);
    }
  }
  for (std::uint32_t position = 0; position < top; ++position) {
    if (references[position] == 0) return error(Kind::orphan, cell, position);
  }
  return {};
}

struct Normalised {
  std::size_t kept;    // length after cutting the free nodes at the end of the nodes in use
  std::uint32_t head;  // the rebuilt free list over the kept nodes, ascending
  std::size_t free;    // its length
};

// Over the first `used` nodes: cuts off free nodes at their end and rebuilds the free list in ascending order.
Normalised normalise_free_list(NodeArray& nodes, std::size_t used, std::uint32_t head) {
  std::vector<std::uint64_t>& free_nodes = scratch.free_nodes;
  free_nodes.assign((used + 63) / 64, 0);
  std::size_t steps = 0;
  for (std::uint32_t index = head; index != NO_NODE; index = static_cast<std::uint32_t>(nodes[index].mask)) {
    BR_ASSERT(index < used && index != 0 && ++steps <= used, "The free list of a brick tree is broken.");
    free_nodes[index / 64] |= std::uint64_t{1} << (index % 64);
  }
  auto is_free = [&](std::size_t index) { return (free_nodes[index / 64] >> (index % 64)) & 1; };
  std::size_t kept = used;
  while (is_free(kept - 1)) --kept;
  std::uint32_t next = NO_NODE;
  std::size_t free = 0;
  for (std::size_t index = kept; index-- > 1;) {
    if (!is_free(index)) continue;
    nodes[index].mask = (nodes[index].mask & ~std::uint64_t{0xFFFF'FFFF}) | next;
    next = static_cast<std::uint32_t>(index);
    ++free;
  }
  return {kept, next, free};
}

}  // namespace

std::string display(const DecompressionError& e) {
  switch (e.kind) {
    case Kind::no_nodes:
      return fmt::format("Compressed cell {} holds no nodes.", e.cell);
    case Kind::too_many_nodes:
      return fmt::format("Compressed cell {} claims {} nodes; a cell holds at most {}.", e.cell, e.value,
                         MAX_CELL_NODES);
    case Kind::frame:
      return fmt::format("Compressed cell {}: {}", e.cell, display(e.frame));
    case Kind::length:
      return fmt::format("Compressed cell {} decodes to {} bytes, fewer than its nodes need.", e.cell, e.value);
    case Kind::bad_child:
      return fmt::format("Compressed cell {}: node {} names a child that is not an earlier node.", e.cell, e.value);
    case Kind::shared_child:
      return fmt::format("Compressed cell {}: node {} is named twice.", e.cell, e.value);
    case Kind::orphan:
      return fmt::format("Compressed cell {}: node {} is not part of the cell's tree.", e.cell, e.value);
    case Kind::brick_mask:
      return fmt::format("Compressed cell {}: brick {} has a mask that differs from its voxels.", e.cell, e.value);
    case Kind::tree_full:
      return "Decompressed cells would exceed the node limit of a brick tree.";
  }
  return "Compressed brick tree is invalid.";
}

base::Result<void, DecompressionError> decompress_into(BrickTree& tree, const CompressedBrickTree& compressed) {
  const CompressedBrickTreeInner& inner = compressed.inner();
  std::array<std::uint32_t, CELL_COUNT> run{};  // records of each carried `Sparse` cell
  std::uint64_t total = 0;
  for (std::uint64_t bits = inner.mask; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(bits));
    const auto* sparse = std::get_if<Sparse>(&inner.contents[i]);
    if (sparse == nullptr) continue;
    if (sparse->nodes == 0) return error(Kind::no_nodes, i);
    if (sparse->nodes > MAX_CELL_NODES) return error(Kind::too_many_nodes, i, sparse->nodes);
    run[i] = sparse->nodes;
    total += sparse->nodes;
  }
  const std::size_t used = tree.node_count();
  if (used + total > NO_NODE) return error(Kind::tree_full, 0);

  // The cells are decoded straight behind the nodes in use and checked there; a refusal cuts them off again, so
  // the tree is as it was.
  const std::uint32_t head = tree.free_head();
  const std::size_t free_count = tree.free_count();
  NodeArray nodes = tree.take_nodes();
  const std::size_t capacity = nodes.capacity();
  if (capacity < used + total) nodes.reserve(std::max<std::size_t>(used + total, 2 * capacity));
  auto refuse = [&](const DecompressionError& e) -> base::Result<void, DecompressionError> {
    nodes.resize(used);
    if (nodes.capacity() != capacity) nodes.shrink_to_fit();  // a refused value keeps no space reserved for it
    tree.replace_nodes(std::move(nodes), head, free_count);
    return base::Err(e);
  };
  {
    auto context = zstd_context::decompression_context();
    std::size_t at = used;
    for (unsigned i = 0; i < CELL_COUNT; ++i) {
      if (run[i] == 0) continue;
      const auto& sparse = std::get<Sparse>(inner.contents[i]);
      // Written cell by cell, each node once, by the decoder: a refused cell never costs filling those after it, and
      // the refusal cuts off what it left.
      nodes.resize_for_overwrite(at + run[i]);
      const std::span<std::uint8_t> place(reinterpret_cast<std::uint8_t*>(&nodes[at]), run[i] * NODE_BYTES);
      auto decoded = zstd_context::decompress_frame_into(context, sparse.bytes(), place);
      if (!decoded) return refuse({Kind::frame, i, 0, decoded.error()});
      if (*decoded != place.size()) return refuse({Kind::length, i, *decoded, {}});
      if (auto checked = check_cell(place.data(), run[i], i); !checked) return refuse(checked.error());
      at += run[i];
    }
  }
  tree.replace_nodes(std::move(nodes), head, free_count);

  // Checked: from here on nothing can fail. Carried cells are cleared and their old subtrees freed.
  for (std::uint64_t bits = inner.mask; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(bits));
    const auto* homogenous = std::get_if<Homogenous>(&inner.contents[i]);
    BrickNode& root = tree.node(0);
    const bool had_child = root.has_child(i);
    const std::uint32_t old_child = BrickTree::child_index(root, 0, i);
    root.mask &= ~(std::uint64_t{1} << i);
    root.entries[i] = homogenous != nullptr ? homogenous->value : 0;
    if (had_child) tree.free_subtree(old_child, 2);
  }
  // Free nodes at the end of the old array are cut off; the decoded runs move down to close the gap.
  const std::uint32_t free_head = tree.free_head();
  nodes = tree.take_nodes();
  const auto [kept, normal_head, normal_free] = normalise_free_list(nodes, used, free_head);
  if (kept < used) {
    std::memmove(static_cast<void*>(nodes.data() + kept), nodes.data() + used, total * NODE_BYTES);
    nodes.resize(kept + total);
  }
  std::size_t at = kept;
  for (unsigned i = 0; i < CELL_COUNT; ++i) {
    if (run[i] == 0) continue;
    at += run[i];
    nodes[0].mask |= std::uint64_t{1} << i;
    nodes[0].entries[i] = static_cast<std::uint32_t>(at - 1);
  }
  tree.replace_nodes(std::move(nodes), normal_head, normal_free);
  // Cells replaced again and again leave their old runs as holes among the new ones: once those are most of the
  // array it is packed, so a tree kept up to date for a long session stays the size of what it holds.
  tree.reclaim();
  return {};
}

}  // namespace voxel::compression_as
