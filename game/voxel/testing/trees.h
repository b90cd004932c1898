#pragma once
// Brick trees for tests and benchmarks: trees built from any voxel function, random trees with every node kind and
// free-list history, terrain (a rolling world that neighbouring chunks share, and a carved chunk like the ones the
// server keeps), and comparisons: where two trees differ voxel by voxel, whether they hold the same voxels, the
// free list, how many nodes a tree reaches, and whether a tree is in the compact form writers leave.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/packed_voxel.h"

namespace voxel::testkit {

using brick::BrickCursor;
using brick::BrickTree;
using brick::BrickVoxels;

// --- Building ---------------------------------------------------------------------------------------------------

// Fills the cells of the node at `cursor`, whose minimum corner is `origin`, through the tree's own node operations,
// depth first in cell order: a cell for which uniform(corner, edge, word) gives true holds that word; every other
// cell is split and filled, down to bricks of voxel(x, y, z); children that end uniform fold back.
template <class UniformFn, class VoxelFn>
void fill_cells(BrickTree& tree, const BrickCursor& cursor, const glm::ivec3& origin, UniformFn& uniform,
                VoxelFn& voxel) {
  const int cell = 4 << (2 * cursor.level);  // edge of one cell of this node
  for (unsigned i = 0; i < 64; ++i) {
    const glm::ivec3 at = origin + glm::ivec3(i % 4, (i / 4) % 4, i / 16) * cell;
    if (cursor.level == 0) {
      BrickVoxels voxels{};
      for (unsigned k = 0; k < 64; ++k) voxels[k] = voxel(at.x + k % 4, at.y + (k / 4) % 4, at.z + k / 16);
      tree.set_brick(cursor, i, voxels);
      continue;
    }
    std::uint32_t word = 0;
    if (uniform(at, cell, word)) {
      tree.node(cursor.index).entries[i] = word;
      continue;
    }
    const BrickCursor child = tree.split_cell(cursor, i);
    fill_cells(tree, child, at, uniform, voxel);
    tree.collapse_node(child);
  }
}

// The tree holding voxel(x, y, z) for every position 0..255, built through the tree's own node operations.
template <class VoxelFn>
BrickTree tree_from(VoxelFn&& voxel) {
  BrickTree tree;
  auto never = [](const glm::ivec3&, int, std::uint32_t&) { return false; };
  fill_cells(tree, brick::ROOT_CURSOR, glm::ivec3(0), never, voxel);
  return tree;
}

// A tree whose root cells hold uniform(a) except those in `detailed`, which hold voxel(x, y, z) voxel by voxel.
template <class UniformFn, class VoxelFn>
BrickTree tree_with_cells(UniformFn&& uniform, std::uint64_t detailed, VoxelFn&& voxel) {
  BrickTree tree;
  auto root_cells = [&](const glm::ivec3& corner, int edge, std::uint32_t& word) {
    if (edge != 64) return false;
    const unsigned a = brick::cell_index(corner.x / 64, corner.y / 64, corner.z / 64);
    if (((detailed >> a) & 1) != 0) return false;
    word = uniform(a);
    return true;
  };
  fill_cells(tree, brick::ROOT_CURSOR, glm::ivec3(0), root_cells, voxel);
  return tree;
}

// Random cells at every level: uniform cells, split-but-uniform nodes, bricks with and without normal flags, and
// collapsed subtrees whose nodes sit on the free list.
inline BrickTree random_tree(std::uint32_t seed, unsigned occupied_cells = 12) {
  std::mt19937 rng(seed);
  auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
  BrickTree tree;
  for (unsigned n = 0; n < occupied_cells; ++n) {
    const unsigned cell = rng() % 64;
    if (tree.node(0).has_child(cell)) continue;
    tree.node(0).entries[cell] = chance(50) ? 0 : rng() & 0x7FFF'FFFF;
    const BrickCursor top = tree.split_cell(brick::ROOT_CURSOR, cell);
    const unsigned children = rng() % 6;
    for (unsigned c = 0; c < children; ++c) {
      const unsigned j = rng() % 64;
      if (tree.node(top.index).has_child(j)) continue;
      const BrickCursor node = tree.split_cell(top, j);
      const unsigned bricks = 1 + rng() % 8;
      for (unsigned b = 0; b < bricks; ++b) {
        BrickVoxels voxels{};
        const std::uint32_t base = rng() & 0x7FFF'FFFF;
        for (auto& v : voxels) v = chance(30) ? base | (chance(50) ? 0x8000'0000u : 0) : rng();
        if (chance(10)) voxels.fill(base | 0x8000'0000u);  // uniform but flagged: stays a brick
        tree.set_brick(node, rng() % 64, voxels);
      }
      if (chance(15)) {  // emptied again: the bricks go to the free list, then the node collapses
        for (unsigned b = 0; b < 64; ++b) tree.set_brick(node, b, BrickVoxels{});
        tree.collapse_node(node);
      }
    }
  }
  return tree;
}

// --- Terrain ----------------------------------------------------------------------------------------------------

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

// A 256-voxel chunk of smooth rolling terrain with a spherical cave carved out of it, solid all through as the
// generator's chunks are: every solid voxel carries a normal (the surface's own at the surface, straight up inside),
// so the renderer sees ground wherever there is stone or soil. The height field repeats every 256 voxels on x and z
// and the cave stays clear of the chunk's sides, so copies of the chunk side by side join without a step or a gap.
struct Terrain {
  static float height(float x, float z) {
    constexpr float k = 6.28318530718f / 256.0f;  // one period per chunk edge
    return 120.0f + 22.0f * std::sin(2 * k * x) + 15.0f * std::cos(3 * k * z) + 5.0f * std::sin(6 * k * (x + 2 * z));
  }
  static constexpr glm::vec3 cave{150.0f, 100.0f, 90.0f};
  static constexpr float cave_radius = 40.0f;

  static bool solid(int x, int y, int z) {
    const glm::vec3 p(x + 0.5f, y + 0.5f, z + 0.5f);
    return p.y < height(p.x, p.z) && glm::length(p - cave) > cave_radius;
  }
  // The word of deep stone, which fills whole cells.
  static std::uint32_t stone() {
    return 0x8000'0000u | (5u << 24) | (brick::PackedVoxel::encode_normal({0.0f, 1.0f, 0.0f}) << 12) | 0x777u;
  }
  static std::uint32_t voxel(int x, int y, int z) {
    if (!solid(x, y, z)) return 0;
    const bool surface = !solid(x + 1, y, z) || !solid(x - 1, y, z) || !solid(x, y + 1, z) || !solid(x, y - 1, z) ||
                         !solid(x, y, z + 1) || !solid(x, y, z - 1);
    if (surface) {
      const glm::vec3 p(x + 0.5f, y + 0.5f, z + 0.5f);
      glm::vec3 n(height(p.x - 1, p.z) - height(p.x + 1, p.z), 2.0f, height(p.x, p.z - 1) - height(p.x, p.z + 1));
      if (glm::length(p - cave) <= cave_radius + 1.5f) n = cave - p;
      return 0x8000'0000u | (5u << 24) | (brick::PackedVoxel::encode_normal(n) << 12) | 0x4A3u;
    }
    const bool soil = y + 4 > height(x + 0.5f, z + 0.5f);
    return soil ? (stone() & ~0xFFFu) | 0x359u : stone();
  }

  // Whether a box of `size` voxels at `origin` is all air or all deep stone, and which.
  static bool uniform(const glm::ivec3& origin, int size, std::uint32_t& value) {
    float low = 1e9f, high = -1e9f;
    for (int x = origin.x - 1; x <= origin.x + size; ++x) {
      for (int z = origin.z - 1; z <= origin.z + size; ++z) {
        low = std::min(low, height(x + 0.5f, z + 0.5f));
        high = std::max(high, height(x + 0.5f, z + 0.5f));
      }
    }
    const glm::vec3 centre = glm::vec3(origin) + glm::vec3(size / 2.0f);
    const bool near_cave = glm::length(centre - cave) <= cave_radius + size;
    if (origin.y >= high + 1) {
      value = 0;
      return true;
    }
    if (origin.y + size + 5 < low && !near_cave) {
      value = stone();
      return true;
    }
    return false;
  }
};

// The carved terrain chunk, made once per process; each call returns a copy. Cells that are all air or all deep
// stone are stored uniform from the start, as a generator would.
inline BrickTree terrain_chunk() {
  static const BrickTree chunk = [] {
    BrickTree tree;
    auto uniform = [](const glm::ivec3& origin, int size, std::uint32_t& value) {
      return Terrain::uniform(origin, size, value);
    };
    auto voxel = [](int x, int y, int z) { return Terrain::voxel(x, y, z); };
    fill_cells(tree, brick::ROOT_CURSOR, glm::ivec3(0), uniform, voxel);
    return tree;
  }();
  return chunk;
}

// --- Comparing --------------------------------------------------------------------------------------------------

namespace detail {

// A cell of one tree: a node (index) or a uniform word.
struct CellRef {
  bool is_node;
  std::uint32_t value;
};

inline CellRef child_of(const BrickTree& tree, CellRef ref, int level, unsigned i) {
  if (!ref.is_node) return {false, ref.value};
  const brick::BrickNode& node = tree.node(ref.value);
  if (level >= 0 && node.has_child(i)) return {true, BrickTree::child_index(node, ref.value, i)};
  return {false, node.entries[i]};  // a uniform cell, or a voxel of a brick (level -1)
}

// Calls found(position) for every voxel position at which the two cells differ, as long as it returns true; returns
// false when it stopped early. `level` is the level of the cells' nodes (2 for the root, -1 for a brick).
template <class Found>
bool each_difference(const BrickTree& a, CellRef ra, const BrickTree& b, CellRef rb, int level, glm::ivec3 corner,
                     Found& found) {
  if (!ra.is_node && !rb.is_node) {
    if (ra.value == rb.value) return true;
    const int edge = 4 << (2 * (level + 1));  // edge of the cube this uniform pair stands for
    for (int z = 0; z < edge; ++z)
      for (int y = 0; y < edge; ++y)
        for (int x = 0; x < edge; ++x)
          if (!found(corner + glm::ivec3(x, y, z))) return false;
    return true;
  }
  const int cell = level < 0 ? 1 : 4 << (2 * level);
  for (unsigned i = 0; i < 64; ++i) {
    const CellRef ca = child_of(a, ra, level, i);
    const CellRef cb = child_of(b, rb, level, i);
    const glm::ivec3 at = corner + cell * glm::ivec3(i & 3, (i >> 2) & 3, i >> 4);
    if (level < 0) {
      if (ca.value != cb.value && !found(at)) return false;
    } else if (!each_difference(a, ca, b, cb, level - 1, at, found)) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Every voxel position at which the two trees differ, in no particular order.
inline std::vector<glm::ivec3> differences(const BrickTree& a, const BrickTree& b) {
  std::vector<glm::ivec3> out;
  auto collect = [&](const glm::ivec3& p) {
    out.push_back(p);
    return true;
  };
  detail::each_difference(a, {true, 0}, b, {true, 0}, brick::ROOT_LEVEL, glm::ivec3(0), collect);
  return out;
}

// Whether the voxels below node `a` of tree `ta` equal those below node `b` of `tb`, whatever their node layout. Each
// may be a uniform value instead of a node: pass the value with index NO_NODE. `level` is the nodes' level.
inline bool same_voxels(const BrickTree& ta, std::uint32_t a, std::uint32_t va, const BrickTree& tb, std::uint32_t b,
                        std::uint32_t vb, int level) {
  const auto cell = [](std::uint32_t index, std::uint32_t value) {
    return index == brick::NO_NODE ? detail::CellRef{false, value} : detail::CellRef{true, index};
  };
  auto stop = [](const glm::ivec3&) { return false; };
  return detail::each_difference(ta, cell(a, va), tb, cell(b, vb), level, glm::ivec3(0), stop);
}

inline bool same_voxels(const BrickTree& a, const BrickTree& b) {
  return same_voxels(a, 0, 0, b, 0, 0, brick::ROOT_LEVEL);
}

inline std::vector<std::uint32_t> free_list(const BrickTree& tree) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = tree.free_head(); i != brick::NO_NODE && out.size() <= tree.node_count();
       i = static_cast<std::uint32_t>(tree.node(i).mask)) {
    out.push_back(i);
  }
  return out;
}

// How many nodes the root reaches, itself included: what a fresh decode of the tree's compressed form holds.
inline std::size_t reachable_nodes(const BrickTree& tree, std::uint32_t index = 0, int level = brick::ROOT_LEVEL) {
  std::size_t count = 1;
  if (level < 0) return count;
  const brick::BrickNode& node = tree.node(index);
  for (std::uint64_t mask = node.mask; mask != 0; mask &= mask - 1) {
    const auto b = static_cast<unsigned>(std::countr_zero(mask));
    count += reachable_nodes(tree, BrickTree::child_index(node, index, b), level - 1);
  }
  return count;
}

// True when no node below the root could be folded into its parent: writers leave trees in this compact form.
inline bool is_compact(const BrickTree& tree, std::uint32_t index = 0, int level = brick::ROOT_LEVEL) {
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
