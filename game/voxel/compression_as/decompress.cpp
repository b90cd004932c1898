#include "game/voxel/compression_as/decompress.h"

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
using Kind = DecompressionError::Kind;

// Per-thread scratch reused from run to run: decoded records of every carried cell, the reference count of each
// record of the cell being checked, and the free-node set of the tree being rebuilt.
struct Scratch {
  std::vector<std::uint8_t> records;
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

// Cuts free nodes off the end of the array and rebuilds the free list in ascending order; returns the new head.
std::uint32_t normalise_free_list(std::vector<BrickNode>& nodes, std::uint32_t head) {
  std::vector<std::uint64_t>& free_nodes = scratch.free_nodes;
  free_nodes.assign((nodes.size() + 63) / 64, 0);
  std::size_t steps = 0;
  for (std::uint32_t index = head; index != NO_NODE; index = static_cast<std::uint32_t>(nodes[index].mask)) {
    BR_ASSERT(index < nodes.size() && index != 0 && ++steps <= nodes.size(), "The free list of a brick tree is broken.");
    free_nodes[index / 64] |= std::uint64_t{1} << (index % 64);
  }
  auto is_free = [&](std::size_t index) { return (free_nodes[index / 64] >> (index % 64)) & 1; };
  std::size_t length = nodes.size();
  while (is_free(length - 1)) --length;
  nodes.resize(length);
  std::uint32_t next = NO_NODE;
  for (std::size_t index = length; index-- > 1;) {
    if (!is_free(index)) continue;
    nodes[index].mask = (nodes[index].mask & ~std::uint64_t{0xFFFF'FFFF}) | next;
    next = static_cast<std::uint32_t>(index);
  }
  return next;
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
  std::array<std::uint32_t, CELL_COUNT> run{};  // records of each carried `Sparse` cell, in cell order
  std::vector<std::uint8_t>& records = scratch.records;
  records.clear();
  std::uint64_t total = 0;
  {
    auto context = zstd_context::decompression_context();
    for (std::uint64_t bits = inner.mask; bits != 0; bits &= bits - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(bits));
      const auto* sparse = std::get_if<Sparse>(&inner.contents[i]);
      if (sparse == nullptr) continue;
      if (sparse->nodes == 0) return error(Kind::no_nodes, i);
      if (sparse->nodes > MAX_CELL_NODES) return error(Kind::too_many_nodes, i, sparse->nodes);
      const std::size_t start = records.size();
      const std::size_t expected = std::size_t{sparse->nodes} * NODE_BYTES;
      if (auto decoded = zstd_context::decompress_frame(context, sparse->bytes(), expected, records); !decoded) {
        return base::Err(DecompressionError{Kind::frame, i, 0, decoded.error()});
      }
      if (records.size() - start != expected) return error(Kind::length, i, records.size() - start);
      BR_TRY(check_cell(records.data() + start, sparse->nodes, i));
      run[i] = sparse->nodes;
      total += sparse->nodes;
    }
  }
  if (tree.node_count() + total > NO_NODE) return error(Kind::tree_full, 0);

  // Checked: from here on nothing can fail.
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
  const std::uint32_t head = tree.free_head();
  std::vector<BrickNode> nodes = tree.take_nodes();
  const std::uint32_t free_head = normalise_free_list(nodes, head);
  const std::size_t needed = nodes.size() + total;
  if (needed > nodes.capacity()) nodes.reserve(std::max(needed, 2 * nodes.capacity()));
  const std::uint8_t* next_record = records.data();
  for (unsigned i = 0; i < CELL_COUNT; ++i) {
    if (run[i] == 0) continue;
    const std::size_t base = nodes.size();
    nodes.resize(base + run[i]);
    std::memcpy(static_cast<void*>(&nodes[base]), next_record, std::size_t{run[i]} * NODE_BYTES);
    next_record += std::size_t{run[i]} * NODE_BYTES;
    nodes[0].mask |= std::uint64_t{1} << i;
    nodes[0].entries[i] = static_cast<std::uint32_t>(nodes.size() - 1);
  }
  tree.replace_nodes(std::move(nodes), free_head);
  return {};
}

}  // namespace voxel::compression_as
