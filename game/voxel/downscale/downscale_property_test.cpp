// Random small trees downscaled and compared, voxel by voxel, with a dense reading of what downscaling means.
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "game/voxel/downscale/downscale.h"
#include "game/voxel/testing/trees.h"

namespace voxel::downscale {
namespace {

using brick::BrickCursor;
using brick::BrickTree;
using brick::BrickVoxels;
using brick::ROOT_CURSOR;

constexpr std::uint32_t kWords[] = {0u, 0x05000123u, 0x85000456u, 0x80000FFFu, 0x07ABC0F0u};

std::uint32_t pick(std::mt19937& rng) { return kWords[rng() % std::size(kWords)]; }

// A compact tree: random uniform cells at every level, a few nodes, a few bricks; whatever ends uniform folds.
BrickTree random_tree(std::mt19937& rng) {
  BrickTree tree;
  const std::uint32_t background = pick(rng);
  tree.node(0).entries.fill(background);
  for (unsigned a = 0; a < 64; ++a) {
    if (rng() % 4 == 0) tree.node(0).entries[a] = pick(rng);
    if (rng() % 6 != 0) continue;
    const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, a);
    for (unsigned b = 0; b < 64; ++b) {
      if (rng() % 8 == 0) tree.node(l1.index).entries[b] = pick(rng);
      if (rng() % 24 != 0) continue;
      const BrickCursor l0 = tree.split_cell(l1, b);
      for (unsigned c = 0; c < 64; ++c) {
        if (rng() % 3 == 0) tree.node(l0.index).entries[c] = pick(rng);
        if (rng() % 3 != 0) continue;
        BrickVoxels voxels;
        const std::uint32_t fill = pick(rng);
        for (std::uint32_t& v : voxels) v = rng() % 5 == 0 ? pick(rng) : fill;
        tree.set_brick(l0, c, voxels);
      }
      tree.collapse_node(l0);
    }
    tree.collapse_node(l1);
  }
  return tree;
}

// The word of an aligned cube of `edge` voxels (64 or 16) when the compact tree stores it as one entry.
std::optional<std::uint32_t> stored_uniform(const BrickTree& tree, glm::uvec3 p, unsigned edge) {
  const auto cell = [](glm::uvec3 q, unsigned shift) { return brick::cell_index((q.x >> shift) & 3, (q.y >> shift) & 3, (q.z >> shift) & 3); };
  const unsigned a = cell(p, 6);
  if (!tree.node(0).has_child(a)) return tree.node(0).entries[a];
  if (edge == 64) return std::nullopt;
  const std::uint32_t l1 = BrickTree::child_index(tree.node(0), 0, a);
  const unsigned b = cell(p, 4);
  if (!tree.node(l1).has_child(b)) return tree.node(l1).entries[b];
  return std::nullopt;
}

// The word of an aligned cube of 2 x edge voxels when its eight aligned sub-cubes of `edge` are stored uniform and
// equal: such cubes are copied as they are.
std::optional<std::uint32_t> copied_word(const BrickTree& tree, glm::uvec3 corner, unsigned edge) {
  std::optional<std::uint32_t> word;
  for (unsigned t = 0; t < 8; ++t) {
    const glm::uvec3 p = corner + edge * glm::uvec3(t & 1, (t >> 1) & 1, t >> 2);
    const std::optional<std::uint32_t> w = stored_uniform(tree, p, edge);
    if (!w || (word && *w != *word)) return std::nullopt;
    word = w;
  }
  return word;
}

// Within bricks: the first present fine voxel of the 2 x 2 x 2 block, x before y before z, else empty.
std::uint32_t first_present(const BrickTree& tree, glm::uvec3 fine) {
  for (unsigned t = 0; t < 8; ++t) {
    const std::uint32_t v = tree.voxel(fine.x + (t & 1), fine.y + ((t >> 1) & 1), fine.z + (t >> 2));
    if ((v >> 31) != 0) return v;
  }
  return 0;
}

void check_against_reference(const BrickTree& before, const BrickTree& after, const std::array<const BrickTree*, 8>& sources) {
  ASSERT_EQ(brick::find_fault(after), std::nullopt);
  ASSERT_TRUE(testkit::is_compact(after));
  int checked_voxels = 0;
  // Destination cubes of 16 voxels, each made from a source cube of 32.
  for (unsigned z = 0; z < 256; z += 16)
    for (unsigned y = 0; y < 256; y += 16)
      for (unsigned x = 0; x < 256; x += 16) {
        const glm::uvec3 d(x, y, z);
        const unsigned s = (x >> 7) + 2 * (y >> 7) + 4 * (z >> 7);
        const BrickTree* source = sources[s];
        const glm::uvec3 fine = (2u * d) & 255u;
        std::optional<std::uint32_t> word;
        if (source == nullptr) {
          if (!stored_uniform(before, d, 16)) {
            for (unsigned k = 0; k < 4096; k += 7) {  // a sample is enough to see that nothing was touched
              const glm::uvec3 p = d + glm::uvec3(k & 15, (k >> 4) & 15, k >> 8);
              ASSERT_EQ(after.voxel(p.x, p.y, p.z), before.voxel(p.x, p.y, p.z));
            }
            continue;
          }
          word = stored_uniform(before, d, 16);
        } else {
          word = copied_word(*source, fine & ~127u, 64);
          if (!word) word = copied_word(*source, fine, 16);
        }
        if (word) {
          ASSERT_EQ(stored_uniform(after, d, 16), word) << x << "," << y << "," << z;
          continue;
        }
        for (unsigned k = 0; k < 4096; ++k) {
          const glm::uvec3 o(k & 15, (k >> 4) & 15, k >> 8);
          const glm::uvec3 p = d + o;
          ASSERT_EQ(after.voxel(p.x, p.y, p.z), first_present(*source, fine + 2u * o))
              << p.x << "," << p.y << "," << p.z;
          ++checked_voxels;
        }
      }
  EXPECT_GT(checked_voxels, 0);
}

TEST(DownscaleProperty, RandomTreesMatchTheDenseReading) {
  std::mt19937 rng(10);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::array<BrickTree, 8> trees;
    std::array<const BrickTree*, 8> sources{};
    for (unsigned s = 0; s < 8; ++s) {
      trees[s] = random_tree(rng);
      if (round == 0 || rng() % 4 != 0) sources[s] = &trees[s];
    }
    const BrickTree before = random_tree(rng);
    BrickTree after = before;
    downscale_root(after, sources);
    check_against_reference(before, after, sources);

    // Downscaling is deterministic down to node indices and the free list.
    BrickTree again = before;
    downscale_root(again, sources);
    ASSERT_EQ(again, after);
  }
}

}  // namespace
}  // namespace voxel::downscale
