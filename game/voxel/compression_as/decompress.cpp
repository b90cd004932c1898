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

constexpr std::size_t kNoRun = ~std::size_t{0};

// Over the first `used` nodes: sets the bit of every free node in the scratch set and returns the length left after
// cutting off the free nodes at their end.
std::size_t mark_free(const NodeArray& nodes, std::size_t used, std::uint32_t head) {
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
  return kept;
}

// The first run of at least `length` free nodes below `limit`, or kNoRun.
std::size_t first_free_run(std::size_t limit, std::size_t length) {
  const std::vector<std::uint64_t>& free_nodes = scratch.free_nodes;
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t index = 1; index < limit;) {
    const std::uint64_t bits = free_nodes[index / 64] >> (index % 64);  // this word's bits from `index` on
    const std::size_t room = 64 - index % 64;
    if ((bits & 1) == 0) {
      count = 0;
      index += bits == 0 ? room : static_cast<std::size_t>(std::countr_zero(bits));
      continue;
    }
    const std::size_t ones = std::min<std::size_t>(static_cast<std::size_t>(std::countr_one(bits)), limit - index);
    if (count == 0) start = index;
    count += ones;
    index += ones;
    if (count >= length) return start;
  }
  return kNoRun;
}

void mark_used(std::size_t from, std::size_t count) {
  std::vector<std::uint64_t>& free_nodes = scratch.free_nodes;
  for (std::size_t index = from; index < from + count; ++index) {
    free_nodes[index / 64] &= ~(std::uint64_t{1} << (index % 64));
  }
}

struct FreeList {
  std::uint32_t head;
  std::size_t length;
};

// Threads the free list through the free nodes below `kept` in ascending order.
FreeList link_free(NodeArray& nodes, std::size_t kept) {
  const std::vector<std::uint64_t>& free_nodes = scratch.free_nodes;
  std::uint32_t next = NO_NODE;
  std::size_t length = 0;
  for (std::size_t word = (kept + 63) / 64; word-- > 0;) {
    std::uint64_t bits = free_nodes[word];
    if (word == kept / 64) bits &= (std::uint64_t{1} << (kept % 64)) - 1;
    for (; bits != 0; bits &= ~(std::uint64_t{1} << (63 - std::countl_zero(bits)))) {
      const auto index = static_cast<std::uint32_t>(word * 64 + 63 - static_cast<unsigned>(std::countl_zero(bits)));
      nodes[index].mask = (nodes[index].mask & ~std::uint64_t{0xFFFF'FFFF}) | next;
      next = index;
      ++length;
    }
  }
  return {next, length};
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
  // Free nodes at the end of the old array are cut off. Each decoded run then goes into the first hole that holds
  // it whole (its child entries are relative, so it may land anywhere), most often the one its cell's old subtree
  // left; the others move down to close the gap behind the kept nodes.
  const std::uint32_t free_head = tree.free_head();
  nodes = tree.take_nodes();
  const std::size_t kept = mark_free(nodes, used, free_head);
  std::size_t from = used;
  std::size_t end = kept;
  for (unsigned i = 0; i < CELL_COUNT; ++i) {
    if (run[i] == 0) continue;
    std::size_t at = first_free_run(kept, run[i]);
    if (at != kNoRun) {
      std::memcpy(static_cast<void*>(nodes.data() + at), nodes.data() + from, run[i] * NODE_BYTES);
      mark_used(at, run[i]);
    } else {
      at = end;
      if (at != from) std::memmove(static_cast<void*>(nodes.data() + at), nodes.data() + from, run[i] * NODE_BYTES);
      end += run[i];
    }
    from += run[i];
    nodes[0].mask |= std::uint64_t{1} << i;
    nodes[0].entries[i] = static_cast<std::uint32_t>(at + run[i] - 1);
  }
  nodes.resize(end);
  const FreeList free_list = link_free(nodes, kept);
  tree.replace_nodes(std::move(nodes), free_list.head, free_list.length);
  // Runs that fit no hole, and holes too small for the next runs, still pile up: once the holes are most of the
  // array it is packed, so a tree kept up to date for a long session stays the size of what it holds.
  tree.reclaim();
  return {};
}

}  // namespace voxel::compression_as
