#include "game/voxel/brick/brick_tree.h"

#include <algorithm>
#include <utility>
#include <fmt/format.h>

#include "base/fatal.h"

namespace voxel::brick {

namespace {

constexpr std::uint64_t kLowHalf = 0xFFFF'FFFFull;

std::uint32_t next_free(const BrickNode& node) { return static_cast<std::uint32_t>(node.mask & kLowHalf); }

std::uint64_t mask_of(const BrickVoxels& voxels) {
  std::uint64_t mask = 0;
  for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(voxels[k] >> 31) << k;
  return mask;
}

}  // namespace

bool BrickNode::is_uniform() const {
  return mask == 0 && std::all_of(entries.begin() + 1, entries.end(), [&](std::uint32_t e) { return e == entries[0]; });
}

BrickTree::BrickTree() { push_node(BrickNode{}); }

void BrickTree::replace_nodes(std::vector<BrickNode> nodes, std::uint32_t free_head) {
  nodes_ = std::move(nodes);
  free_head_ = free_head;
}

std::vector<BrickNode> BrickTree::take_nodes() {
  free_head_ = NO_NODE;
  return std::move(nodes_);
}

std::vector<BrickNode> BrickTree::copy_nodes() const {
  std::vector<BrickNode> copy;
  copy.reserve(nodes_.size());
  copy.insert(copy.end(), nodes_.begin(), nodes_.end());
  return copy;
}

void BrickTree::copy_from(const BrickTree& source) {
  nodes_ = source.copy_nodes();
  free_head_ = source.free_head_;
}

std::uint32_t BrickTree::voxel(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  std::uint32_t index = 0;
  for (int level = ROOT_LEVEL; level >= 0; --level) {
    const int shift = 2 * level + 2;
    const BrickNode& node = nodes_[index];
    const unsigned i = cell_index((x >> shift) & 3, (y >> shift) & 3, (z >> shift) & 3);
    if (!node.has_child(i)) return node.entries[i];
    index = child_index(node, index, i);
  }
  return nodes_[index].entries[cell_index(x & 3, y & 3, z & 3)];
}

void BrickTree::reserve_nodes(std::size_t count) {
  BR_ASSERT(count <= NO_NODE, "A brick tree cannot hold more than 2^32 - 1 nodes.");
  nodes_.reserve(count);
}

std::size_t BrickTree::max_nodes_for(const world::IAxisAlignedBoundingBox& clip, const world::IVec3& origin,
                                     std::uint8_t voxel_shift) {
  // Cells of 2^exponent units per axis that the clip meets inside the root's span, counted per axis in 64 bits.
  const std::int64_t span = std::int64_t{1} << (8 + voxel_shift);
  std::int64_t low[3], high[3];
  for (int a = 0; a < 3; ++a) {
    low[a] = std::max<std::int64_t>(clip.min[a], origin[a]) - origin[a];
    high[a] = std::min<std::int64_t>(clip.max[a], origin[a] + span) - origin[a];
    if (high[a] <= low[a]) return 1;
  }
  const auto cells = [&](unsigned exponent) {
    std::size_t count = 1;
    for (int a = 0; a < 3; ++a) count *= static_cast<std::size_t>(((high[a] - 1) >> exponent) - (low[a] >> exponent) + 1);
    return count;
  };
  // One more for the cell outside the clip that the walk splits and folds back before its node is reused.
  return 1 + cells(6 + voxel_shift) + cells(4 + voxel_shift) + cells(2 + voxel_shift) + 1;
}

void BrickTree::push_node(const BrickNode& node) {
  if (nodes_.size() == nodes_.capacity()) nodes_.reserve(std::max<std::size_t>(4, 2 * nodes_.capacity()));
  nodes_.push_back(node);
}

std::uint32_t BrickTree::take_node(const BrickNode& node) {
  if (free_head_ != NO_NODE) {
    const std::uint32_t index = free_head_;
    free_head_ = next_free(nodes_[index]);
    nodes_[index] = node;
    return index;
  }
  BR_ASSERT(nodes_.size() < NO_NODE, "A brick tree cannot hold more than 2^32 - 1 nodes.");
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  push_node(node);
  return index;
}

BrickCursor BrickTree::split_cell(const BrickCursor& cursor, unsigned i) {
  BR_ASSERT(cursor.level == 1 || cursor.level == 2, "Only cells of level-2 and level-1 nodes can be split.");
  BR_ASSERT(!nodes_[cursor.index].has_child(i), "Only a uniform cell can be split.");
  BrickNode child;
  child.entries.fill(nodes_[cursor.index].entries[i]);
  const std::uint32_t index = take_node(child);
  BrickNode& node = nodes_[cursor.index];  // after take_node: the array may have moved
  node.mask |= std::uint64_t{1} << i;
  node.entries[i] = index - cursor.index;
  return {index, cursor.index, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(cursor.level - 1)};
}

void BrickTree::free_subtree(std::uint32_t index, unsigned depth) {
  if (depth >= 1) {
    for (std::uint64_t mask = nodes_[index].mask; mask != 0; mask &= mask - 1) {
      const auto b = static_cast<unsigned>(std::countr_zero(mask));
      free_subtree(index + nodes_[index].entries[b], depth - 1);
    }
  }
  BrickNode& node = nodes_[index];
  node.mask = (node.mask & ~kLowHalf) | free_head_;
  free_head_ = index;
}

void BrickTree::collapse_node(const BrickCursor& cursor) {
  if (cursor.index == 0) return;
  const BrickNode& node = nodes_[cursor.index];
  if (!node.is_uniform()) return;
  const std::uint32_t value = node.entries[0];
  free_subtree(cursor.index, cursor.level + 1u);
  BrickNode& parent = nodes_[cursor.parent];
  parent.mask &= ~(std::uint64_t{1} << cursor.slot);
  parent.entries[cursor.slot] = value;
}

void BrickTree::set_brick(const BrickCursor& cursor, unsigned i, const BrickVoxels& voxels) {
  const std::uint64_t mask = mask_of(voxels);
  BR_ASSERT(cursor.level == 0, "assertion failed: self.level == 0");
  BrickNode& node = nodes_[cursor.index];
  if (mask == 0 && std::all_of(voxels.begin() + 1, voxels.end(), [&](std::uint32_t v) { return v == voxels[0]; })) {
    const bool had_brick = node.has_child(i);
    const std::uint32_t old_child = child_index(node, cursor.index, i);
    node.entries[i] = voxels[0];
    if (had_brick) {
      node.mask &= ~(std::uint64_t{1} << i);
      free_subtree(old_child, 0);
    }
    return;
  }
  if (node.has_child(i)) {
    nodes_[child_index(node, cursor.index, i)] = BrickNode{mask, voxels};
    return;
  }
  const std::uint32_t index = take_node(BrickNode{mask, voxels});
  BrickNode& parent = nodes_[cursor.index];  // take_node may have moved the array
  parent.mask |= std::uint64_t{1} << i;
  parent.entries[i] = index - cursor.index;
}

namespace {

struct FaultFinder {
  const BrickTree& tree;
  std::vector<std::uint8_t> state;  // 0 unseen, 1 reachable, 2 free
  std::optional<std::string> fault;

  void visit(std::uint32_t index, int level) {  // level -1: a brick
    if (fault) return;
    if (index >= tree.node_count()) {
      fault = fmt::format("node {} (level {}) lies outside the {} nodes", index, level, tree.node_count());
      return;
    }
    if (state[index] != 0) {
      fault = fmt::format("node {} is reached twice", index);
      return;
    }
    state[index] = 1;
    const BrickNode& node = tree.node(index);
    if (level < 0) {
      std::uint64_t mask = 0;
      for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(node.entries[k] >> 31) << k;
      if (mask != node.mask) fault = fmt::format("brick {} has a mask that differs from its voxels", index);
      return;
    }
    for (std::uint64_t mask = node.mask; mask != 0; mask &= mask - 1) {
      const auto b = static_cast<unsigned>(std::countr_zero(mask));
      visit(BrickTree::child_index(node, index, b), level - 1);
    }
  }
};

}  // namespace

std::optional<std::string> find_fault(const BrickTree& tree) {
  if (tree.node_count() == 0) return "the tree has no root";
  FaultFinder finder{tree, std::vector<std::uint8_t>(tree.node_count(), 0), std::nullopt};
  finder.visit(0, ROOT_LEVEL);
  if (finder.fault) return finder.fault;
  for (std::uint32_t index = tree.free_head(); index != NO_NODE; index = next_free(tree.node(index))) {
    if (index >= tree.node_count()) return fmt::format("free node {} lies outside the array", index);
    if (finder.state[index] == 1) return fmt::format("node {} is both reachable and free", index);
    if (finder.state[index] == 2) return fmt::format("the free list runs in a cycle through node {}", index);
    finder.state[index] = 2;
  }
  return std::nullopt;
}

}  // namespace voxel::brick
