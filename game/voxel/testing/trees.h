#pragma once
// Test helpers for brick trees: building a compact tree from any voxel function, listing where two trees differ,
// the free list, and a deterministic terrain to edit.

#include <bit>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "game/voxel/brick/brick_tree.h"

namespace voxel::testkit {

using brick::BrickCursor;
using brick::BrickTree;

// The tree holding voxel(x, y, z) for every position 0..255, built through the tree's own node operations.
template <class VoxelFn>
BrickTree tree_from(VoxelFn&& voxel) {
  BrickTree tree;
  for (unsigned a = 0; a < 64; ++a) {
    const BrickCursor l1 = tree.split_cell(brick::ROOT_CURSOR, a);
    for (unsigned b = 0; b < 64; ++b) {
      const BrickCursor l0 = tree.split_cell(l1, b);
      for (unsigned c = 0; c < 64; ++c) {
        const glm::uvec3 corner = 64u * glm::uvec3(a & 3, (a >> 2) & 3, a >> 4) +
                                  16u * glm::uvec3(b & 3, (b >> 2) & 3, b >> 4) +
                                  4u * glm::uvec3(c & 3, (c >> 2) & 3, c >> 4);
        brick::BrickVoxels voxels;
        for (unsigned k = 0; k < 64; ++k) voxels[k] = voxel(corner.x + (k & 3), corner.y + ((k >> 2) & 3), corner.z + (k >> 4));
        tree.set_brick(l0, c, voxels);
      }
      tree.collapse_node(l0);
    }
    tree.collapse_node(l1);
  }
  return tree;
}

// A tree whose root cells hold uniform(a) except those in `detailed`, which hold voxel(x, y, z) voxel by voxel.
template <class UniformFn, class VoxelFn>
BrickTree tree_with_cells(UniformFn&& uniform, std::uint64_t detailed, VoxelFn&& voxel) {
  BrickTree tree;
  for (unsigned a = 0; a < 64; ++a) {
    tree.node(0).entries[a] = uniform(a);
    if (((detailed >> a) & 1) == 0) continue;
    const BrickCursor l1 = tree.split_cell(brick::ROOT_CURSOR, a);
    for (unsigned b = 0; b < 64; ++b) {
      const BrickCursor l0 = tree.split_cell(l1, b);
      for (unsigned c = 0; c < 64; ++c) {
        const glm::uvec3 corner = 64u * glm::uvec3(a & 3, (a >> 2) & 3, a >> 4) +
                                  16u * glm::uvec3(b & 3, (b >> 2) & 3, b >> 4) +
                                  4u * glm::uvec3(c & 3, (c >> 2) & 3, c >> 4);
        brick::BrickVoxels voxels;
        for (unsigned k = 0; k < 64; ++k) voxels[k] = voxel(corner.x + (k & 3), corner.y + ((k >> 2) & 3), corner.z + (k >> 4));
        tree.set_brick(l0, c, voxels);
      }
      tree.collapse_node(l0);
    }
    tree.collapse_node(l1);
  }
  return tree;
}

namespace detail {

// A cell of one tree: a node (index) or a uniform word.
struct CellRef {
  bool is_node;
  std::uint32_t value;
};

inline std::uint32_t cell_word(const BrickTree& tree, CellRef ref, int level, unsigned i, CellRef& child) {
  if (!ref.is_node) {
    child = {false, ref.value};
    return ref.value;
  }
  const brick::BrickNode& node = tree.node(ref.value);
  if (level < 0) {  // a brick
    child = {false, node.entries[i]};
  } else if (node.has_child(i)) {
    child = {true, ref.value + node.entries[i]};
  } else {
    child = {false, node.entries[i]};
  }
  return child.value;
}

inline void diff(const BrickTree& a, CellRef ra, const BrickTree& b, CellRef rb, int level, glm::ivec3 corner,
                 std::vector<glm::ivec3>& out) {
  if (!ra.is_node && !rb.is_node) {
    if (ra.value != rb.value) {
      const int edge = 4 << (2 * (level + 1));  // edge of the cube this uniform pair stands for
      for (int z = 0; z < edge; ++z)
        for (int y = 0; y < edge; ++y)
          for (int x = 0; x < edge; ++x) out.push_back(corner + glm::ivec3(x, y, z));
    }
    return;
  }
  const int cell = level < 0 ? 1 : 4 << (2 * level);
  for (unsigned i = 0; i < 64; ++i) {
    CellRef ca{}, cb{};
    cell_word(a, ra, level, i, ca);
    cell_word(b, rb, level, i, cb);
    const glm::ivec3 at = corner + cell * glm::ivec3(i & 3, (i >> 2) & 3, i >> 4);
    if (level < 0) {
      if (ca.value != cb.value) out.push_back(at);
    } else {
      diff(a, ca, b, cb, level - 1, at, out);
    }
  }
}

}  // namespace detail

// Every voxel position at which the two trees differ, in no particular order.
inline std::vector<glm::ivec3> differences(const BrickTree& a, const BrickTree& b) {
  std::vector<glm::ivec3> out;
  detail::diff(a, {true, 0}, b, {true, 0}, 2, glm::ivec3(0), out);
  return out;
}

inline std::vector<std::uint32_t> free_list(const BrickTree& tree) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = tree.free_head(); i != brick::NO_NODE && out.size() <= tree.node_count();
       i = static_cast<std::uint32_t>(tree.node(i).mask)) {
    out.push_back(i);
  }
  return out;
}

// Rolling terrain in world voxel coordinates, so that neighbouring chunks join: air above a height field, a top
// layer of surface voxels with an upward normal (bit 31), and below it solid rock carrying material number 1 in
// bands of colour, with a band of material 0 and caves of air.
inline std::uint32_t terrain_voxel(std::int32_t x, std::int32_t y, std::int32_t z) {
  const std::int32_t height = 120 + ((x * 7 + z * 3) % 23 + 23) % 23 + ((x / 9 + z / 13) % 5 + 5) % 5 * 6;
  if (y > height) return 0;
  const std::uint32_t colour = 0x468u + static_cast<std::uint32_t>(((x >> 3) ^ (y >> 2) ^ (z >> 4)) & 1) * 0x111u;
  if (y == height) return 0x85000000u | (32u << 18) | (63u << 12) | colour;  // +y normal
  if ((((x >> 3) + (y >> 3) + (z >> 3)) & 7) == 0 && y < height - 12) return 0;  // caves
  const std::uint32_t material = ((y >> 4) & 3) == 2 ? 0u : 1u;
  return 0x05000000u | material << 12 | colour;
}

}  // namespace voxel::testkit

namespace voxel::testkit {

// True when no node below the root could be folded into its parent: writers leave trees in this compact form.
inline bool is_compact(const BrickTree& tree, std::uint32_t index = 0, int level = 2) {
  const brick::BrickNode& node = tree.node(index);
  if (index != 0 && node.is_uniform()) return false;
  if (level < 0) return true;
  for (std::uint64_t mask = node.mask; mask != 0; mask &= mask - 1) {
    const auto b = static_cast<unsigned>(std::countr_zero(mask));
    if (!is_compact(tree, BrickTree::child_index(node, index, b), level - 1)) return false;
  }
  return true;
}

}  // namespace voxel::testkit
