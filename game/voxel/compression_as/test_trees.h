#pragma once
// Brick trees for tests and benchmarks: random trees with every node kind and free-list history, a carved terrain
// chunk like the ones the server keeps, and a voxel-by-voxel comparison that ignores node layout.

#include <cmath>
#include <cstdint>
#include <random>

#include <glm/geometric.hpp>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/packed_voxel.h"

namespace voxel::compression_as::testing {

using brick::BrickCursor;
using brick::BrickTree;
using brick::BrickVoxels;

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

// A 256-voxel chunk of rolling terrain with a spherical cave carved out of it: stone and soil with material
// numbers inside, flagged surface voxels with encoded normals, air above.
struct Terrain {
  static float height(float x, float z) {
    return 120.0f + 22.0f * std::sin(x / 23.0f) + 15.0f * std::cos(z / 17.0f) + 5.0f * std::sin((x + 2 * z) / 7.0f);
  }
  static constexpr glm::vec3 cave{150.0f, 100.0f, 90.0f};
  static constexpr float cave_radius = 40.0f;

  static bool solid(int x, int y, int z) {
    const glm::vec3 p(x + 0.5f, y + 0.5f, z + 0.5f);
    return p.y < height(p.x, p.z) && glm::length(p - cave) > cave_radius;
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
    return (5u << 24) | ((soil ? 2u : 1u) << 12) | (soil ? 0x359u : 0x777u);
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
      value = (5u << 24) | (1u << 12) | 0x777u;
      return true;
    }
    return false;
  }

  static void fill(BrickTree& tree, const BrickCursor& cursor, const glm::ivec3& origin) {
    const int cell = 4 << (2 * cursor.level);  // edge of one cell of this node
    for (unsigned i = 0; i < 64; ++i) {
      const glm::ivec3 at = origin + glm::ivec3(i % 4, (i / 4) % 4, i / 16) * cell;
      if (cursor.level == 0) {
        BrickVoxels voxels{};
        for (unsigned k = 0; k < 64; ++k) voxels[k] = voxel(at.x + k % 4, at.y + (k / 4) % 4, at.z + k / 16);
        tree.set_brick(cursor, i, voxels);
        continue;
      }
      std::uint32_t value = 0;
      if (uniform(at, cell, value)) {
        tree.node(cursor.index).entries[i] = value;
        continue;
      }
      const BrickCursor child = tree.split_cell(cursor, i);
      fill(tree, child, at);
      tree.collapse_node(child);
    }
  }
};

// Made once per process; each call returns a copy.
inline BrickTree terrain_chunk() {
  static const BrickTree chunk = [] {
    BrickTree tree;
    Terrain::fill(tree, brick::ROOT_CURSOR, {0, 0, 0});
    return tree;
  }();
  return chunk;
}

// Whether the voxels below node `a` of tree `ta` equal those below node `b` of `tb` (each may be a uniform value
// instead of a node: pass the value with index NO_NODE).
inline bool same_voxels(const BrickTree& ta, std::uint32_t a, std::uint32_t va, const BrickTree& tb, std::uint32_t b,
                        std::uint32_t vb, int level) {
  if (a == brick::NO_NODE && b == brick::NO_NODE) return va == vb;
  for (unsigned i = 0; i < 64; ++i) {
    std::uint32_t ca = brick::NO_NODE, cva = va, cb = brick::NO_NODE, cvb = vb;
    if (a != brick::NO_NODE) {
      const auto& node = ta.node(a);
      if (level >= 0 && node.has_child(i)) {
        ca = BrickTree::child_index(node, a, i);
      } else {
        cva = node.entries[i];
      }
    }
    if (b != brick::NO_NODE) {
      const auto& node = tb.node(b);
      if (level >= 0 && node.has_child(i)) {
        cb = BrickTree::child_index(node, b, i);
      } else {
        cvb = node.entries[i];
      }
    }
    if (level < 0) {
      if (cva != cvb) return false;
      continue;
    }
    if (!same_voxels(ta, ca, cva, tb, cb, cvb, level - 1)) return false;
  }
  return true;
}

inline bool same_voxels(const BrickTree& a, const BrickTree& b) {
  return same_voxels(a, 0, 0, b, 0, 0, brick::ROOT_LEVEL);
}

}  // namespace voxel::compression_as::testing
