#include "game/voxel/compression_as/decompress.h"

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory_test_support.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"

namespace voxel::compression_as {
namespace {

using brick::BrickCursor;
using brick::BrickNode;
using brick::BrickTree;
using brick::BrickVoxels;
using brick::NO_NODE;
using Kind = DecompressionError::Kind;
using Bytes = std::vector<std::uint8_t>;

const glm::uvec3 kExtents{256, 256, 256};

void expect_sound(const BrickTree& tree) {
  const auto fault = brick::find_fault(tree);
  EXPECT_FALSE(fault.has_value()) << *fault;
}

// A compressed tree carrying only the listed cells of a full compression.
CompressedBrickTree carrying(const CompressedBrickTree& full, std::uint64_t mask) {
  CompressedBrickTree partial = full;
  partial.make_mut().mask = mask;
  return partial;
}

std::uint32_t next_free(const BrickTree& tree, std::uint32_t index) {
  return static_cast<std::uint32_t>(tree.node(index).mask);
}

using testkit::free_list;

TEST(Decompress, RandomTreesAndTerrainRoundTrip) {
  std::vector<BrickTree> trees;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) trees.push_back(testkit::random_tree(seed, 10 * seed));
  trees.push_back(testkit::terrain_chunk());
  for (const BrickTree& source : trees) {
    const CompressedBrickTree compressed = compress_tree(source, kExtents, 0);
    BrickTree target;
    ASSERT_TRUE(decompress_into(target, compressed));
    EXPECT_TRUE(testkit::same_voxels(source, target));
    expect_sound(target);
    // Over a tree that already holds other content, every carried cell is replaced.
    BrickTree busy = testkit::random_tree(99, 50);
    ASSERT_TRUE(decompress_into(busy, compressed));
    EXPECT_TRUE(testkit::same_voxels(source, busy));
    expect_sound(busy);
  }
}

TEST(Decompress, OnlyCarriedCellsChange) {
  const BrickTree source = testkit::random_tree(3, 60);
  const BrickTree before = testkit::random_tree(4, 60);
  const std::uint64_t mask = 0x00FF'0000'F0F0'0001ull;
  BrickTree target = before;
  // Entries of cells outside the mask hold anything; they are ignored.
  CompressedBrickTree compressed = carrying(compress_tree(source, kExtents, 0), mask);
  for (unsigned i = 0; i < 64; ++i) {
    if (!((mask >> i) & 1)) compressed.make_mut().contents[i] = Sparse{make_shared_bytes({1, 2, 3}), 0};
  }
  ASSERT_TRUE(decompress_into(target, compressed));
  expect_sound(target);
  for (unsigned i = 0; i < 64; ++i) {
    const BrickTree& expected = (mask >> i) & 1 ? source : before;
    const BrickNode& a = expected.node(0);
    const BrickNode& b = target.node(0);
    const std::uint32_t ca = a.has_child(i) ? BrickTree::child_index(a, 0, i) : NO_NODE;
    const std::uint32_t cb = b.has_child(i) ? BrickTree::child_index(b, 0, i) : NO_NODE;
    EXPECT_TRUE(testkit::same_voxels(expected, ca, a.entries[i], target, cb, b.entries[i], 1)) << "cell " << i;
  }
}

TEST(Decompress, UnspecifiedCarriedCellBecomesEmpty) {
  BrickTree target = testkit::random_tree(8, 30);
  unsigned cell = 0;
  while (!target.node(0).has_child(cell)) ++cell;
  CompressedBrickTreeInner inner;
  inner.mask = std::uint64_t{1} << cell;
  const std::size_t nodes_before = target.node_count();
  ASSERT_TRUE(decompress_into(target, CompressedBrickTree(inner)));
  EXPECT_FALSE(target.node(0).has_child(cell));
  EXPECT_EQ(target.node(0).entries[cell], 0u);
  EXPECT_LE(target.node_count(), nodes_before);
  expect_sound(target);
}

TEST(Decompress, MaskZeroNormalisesTheFreeList) {
  // Ten nodes: node 8 in use under the root, free list 7 -> 2 -> 9.
  std::vector<BrickNode> nodes(10);
  nodes[0].mask = 1;
  nodes[0].entries[0] = 8;
  nodes[7].mask = 2;
  nodes[2].mask = 9;
  nodes[9].mask = NO_NODE;
  BrickTree tree;
  tree.replace_nodes(nodes, 7);
  ASSERT_TRUE(decompress_into(tree, CompressedBrickTree()));
  EXPECT_EQ(tree.node_count(), 9u);
  EXPECT_EQ(free_list(tree), (std::vector<std::uint32_t>{2, 7}));
  EXPECT_EQ(next_free(tree, 7), NO_NODE);
  EXPECT_EQ(tree.node(0).entries[0], 8u);
}

TEST(Decompress, AppendsFromIndexOneAndRepeatsIdentically) {
  const BrickTree source = testkit::random_tree(11, 30);
  const CompressedBrickTree compressed = compress_tree(source, kExtents, 0);
  BrickTree target;
  ASSERT_TRUE(decompress_into(target, compressed));
  // Cells land one after another in ascending order, each top node last in its run.
  std::uint32_t next = 1;
  for (unsigned i = 0; i < 64; ++i) {
    if (const auto* sparse = std::get_if<Sparse>(&compressed.inner().contents[i])) {
      next += sparse->nodes;
      EXPECT_EQ(target.node(0).entries[i], next - 1) << "cell " << i;
    }
  }
  EXPECT_EQ(target.node_count(), next);
  const brick::NodeArray first = target.nodes();
  ASSERT_TRUE(decompress_into(target, compressed));
  EXPECT_EQ(target.nodes(), first);
  EXPECT_EQ(target.free_head(), NO_NODE);
}

// A tree whose listed cells hold `nodes` nodes each: a top node, a level-0 node and nodes - 2 bricks.
BrickTree cells_of(const std::vector<std::pair<unsigned, unsigned>>& cells, std::uint32_t seed) {
  BrickTree tree;
  for (const auto& [cell, nodes] : cells) {
    const BrickCursor level0 = tree.split_cell(tree.split_cell(brick::ROOT_CURSOR, cell), 0);
    for (unsigned b = 0; b + 2 < nodes; ++b) {
      BrickVoxels voxels{};
      for (unsigned k = 0; k < 64; ++k) voxels[k] = seed * 1000 + cell * 100 + b + (k % 2) * 0x8000'0000u;
      tree.set_brick(level0, b, voxels);
    }
  }
  return tree;
}

// Whether root cell i of `a` holds the voxels of root cell i of `b`.
bool same_cell(const BrickTree& a, const BrickTree& b, unsigned i) {
  const BrickNode& ra = a.node(0);
  const BrickNode& rb = b.node(0);
  return testkit::same_voxels(a, ra.has_child(i) ? BrickTree::child_index(ra, 0, i) : NO_NODE, ra.entries[i], b,
                              rb.has_child(i) ? BrickTree::child_index(rb, 0, i) : NO_NODE, rb.entries[i], 1);
}

// A decoded run goes into the first hole that holds it whole, else after the last node in use. The tree starts as
// cells 0, 1 and 2 of 10 nodes each, decoded into nodes 1-10, 11-20 and 21-30.
TEST(Decompress, RunsGoIntoTheFirstHoleThatHoldsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, unsigned>> update;  // cell, nodes
    std::vector<std::uint32_t> tops;                    // each updated cell's top node afterwards
    std::size_t nodes;
    std::vector<std::uint32_t> free;
  };
  const Case cases[] = {
      {"fewer nodes, into the hole their cell left", {{1, 6}}, {16}, 31, {17, 18, 19, 20}},
      {"as many", {{1, 10}}, {20}, 31, {}},
      {"more, after the last node in use", {{1, 12}}, {42}, 43, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"into the holes two cells left side by side", {{0, 12}, {1, 6}}, {12, 18}, 31, {19, 20}},
      {"the last run's place is cut off first", {{2, 12}}, {32}, 33, {}},
  };
  const BrickTree start = cells_of({{0, 10}, {1, 10}, {2, 10}}, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrickTree tree;
    ASSERT_TRUE(decompress_into(tree, compress_tree(start, kExtents, 0)));
    ASSERT_EQ(tree.node_count(), 31u);
    const BrickTree update = cells_of(c.update, 2);
    std::uint64_t mask = 0;
    for (const auto& [cell, nodes] : c.update) mask |= std::uint64_t{1} << cell;
    ASSERT_TRUE(decompress_into(tree, carrying(compress_tree(update, kExtents, 0), mask)));
    expect_sound(tree);
    for (std::size_t k = 0; k < c.update.size(); ++k) EXPECT_EQ(tree.node(0).entries[c.update[k].first], c.tops[k]);
    EXPECT_EQ(tree.node_count(), c.nodes);
    EXPECT_EQ(free_list(tree), c.free);
    for (unsigned i = 0; i < 64; ++i) EXPECT_TRUE(same_cell((mask >> i) & 1 ? update : start, tree, i)) << "cell " << i;
  }
}

// A tree whose nodes are mostly free after an update is packed, whichever writer freed them. It starts as cells 0, 1
// and 2 of 40 nodes each, in nodes 1-40, 41-80 and 81-120; cells 0 and 1 are emptied, and cell 2 moves down to 1-40.
TEST(Decompress, ATreeLeftMostlyFreeIsPacked) {
  const BrickTree start = cells_of({{0, 40}, {1, 40}, {2, 40}}, 1);
  CompressedBrickTree emptied;
  emptied.make_mut().mask = 0b011;
  emptied.make_mut().contents[0] = Homogenous{0};
  emptied.make_mut().contents[1] = Homogenous{0};
  struct Case {
    const char* name;
    std::function<void(BrickTree&)> before;  // what happens to the tree before the update
    CompressedBrickTree update;
  };
  const Case cases[] = {
      {"by the update", [](BrickTree&) {}, emptied},
      {"by edits before an update of no cell",
       [](BrickTree& tree) {
         for (const unsigned cell : {0u, 1u}) {
           const BrickCursor top = tree.child_cursor(brick::ROOT_CURSOR, cell);
           tree.node(0).mask &= ~(std::uint64_t{1} << cell);
           tree.node(0).entries[cell] = 0;
           tree.free_subtree(top.index, 2);
         }
       },
       CompressedBrickTree()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrickTree tree;
    ASSERT_TRUE(decompress_into(tree, compress_tree(start, kExtents, 0)));
    ASSERT_EQ(tree.node_count(), 121u);
    c.before(tree);
    ASSERT_TRUE(decompress_into(tree, c.update));
    expect_sound(tree);
    EXPECT_EQ(tree.node_count(), 41u);
    EXPECT_EQ(tree.free_head(), NO_NODE);
    EXPECT_EQ(tree.node(0).entries[2], 40u);
    EXPECT_TRUE(same_cell(start, tree, 2));
    EXPECT_EQ(tree.node(0).mask, std::uint64_t{1} << 2);
  }
}

// A chunk kept up to date through a long session: root cells replaced thousands of times, each time by content of
// another size, as the client applies every change broadcast of a busy world. The replaced runs become holes among
// the new ones; the array must still follow what the tree holds, not how many updates it took.
TEST(Decompress, ATreeUpdatedThousandsOfTimesStaysNearTheSizeOfAFreshDecode) {
  // Each cell's content comes from one of these in turn, a uniform cell or one of 1 to about 50 nodes.
  std::vector<CompressedBrickTree> sources;
  for (const std::uint32_t seed : {31u, 32u, 33u, 34u})
    sources.push_back(compress_tree(testkit::random_tree(seed, 64), kExtents, 0));
  // The cells every source details: a tree whose last run is uniform the next time has its holes cut off with it.
  std::uint64_t detailed = ~std::uint64_t{0};
  for (const CompressedBrickTree& source : sources) {
    for (unsigned i = 0; i < 64; ++i)
      if (!std::holds_alternative<Sparse>(source.inner().contents[i])) detailed &= ~(std::uint64_t{1} << i);
  }
  ASSERT_GE(std::popcount(detailed), 4);
  const auto nth_detailed = [&](unsigned n) {
    std::uint64_t bits = detailed;
    for (n %= static_cast<unsigned>(std::popcount(detailed)); n != 0; --n) bits &= bits - 1;
    return static_cast<unsigned>(std::countr_zero(bits));
  };

  struct Case {
    const char* name;
    std::function<std::uint64_t(unsigned update, std::mt19937& rng)> cells;  // the cells an update carries
  };
  const Case cases[] = {
      // The least that defeats cutting off the last run: the other cell's run always lies behind the one freed.
      {"two cells in turn",
       [&](unsigned update, std::mt19937&) { return std::uint64_t{1} << nth_detailed(update % 2); }},
      {"one cell anywhere", [&](unsigned, std::mt19937& rng) { return std::uint64_t{1} << nth_detailed(rng()); }},
      // An edit box that straddles the cells around a corner, as a brush's does.
      {"a brush's cells", [&](unsigned, std::mt19937& rng) {
         const unsigned x = rng() % 3, y = rng() % 3, z = rng() % 3;
         std::uint64_t mask = 0;
         for (unsigned d = 0; d < 8; ++d)
           mask |= std::uint64_t{1} << brick::cell_index(x + (d & 1), y + (d >> 1 & 1), z + (d >> 2));
         return mask;
       }},
  };
  constexpr unsigned kUpdates = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    BrickTree tree;
    ASSERT_TRUE(decompress_into(tree, sources[0]));
    std::array<std::size_t, 64> from{};  // which source each cell now holds
    for (unsigned update = 1; update <= kUpdates; ++update) {
      const std::uint64_t mask = c.cells(update, rng);
      CompressedBrickTree delta = carrying(sources[0], 0);
      for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
        const auto i = static_cast<unsigned>(std::countr_zero(bits));
        from[i] = (from[i] + 1 + rng() % (sources.size() - 1)) % sources.size();  // always other content
        delta.make_mut().contents[i] = sources[from[i]].inner().contents[i];
      }
      delta.make_mut().mask = mask;
      ASSERT_TRUE(decompress_into(tree, delta));
      const auto fault = brick::find_fault(tree);
      ASSERT_FALSE(fault.has_value()) << "update " << update << ": " << *fault;
      if (update % 100 != 0) continue;
      // A fresh decode of what the tree now holds. Holes are at most half of the array (or too few to pack), and
      // the array's room is given back once it is four times the nodes in it.
      BrickTree fresh;
      ASSERT_TRUE(decompress_into(fresh, compress_tree(tree, kExtents, 0)));
      ASSERT_LE(tree.node_count(), 2 * fresh.node_count() + BrickTree::kPackFreeNodes) << "update " << update;
      ASSERT_LE(tree.capacity(), 8 * fresh.capacity() + 4 * BrickTree::kPackFreeNodes) << "update " << update;
    }
    // And it holds what the updates put there.
    CompressedBrickTree expected = sources[0];
    for (unsigned i = 0; i < 64; ++i) expected.make_mut().contents[i] = sources[from[i]].inner().contents[i];
    BrickTree reference;
    ASSERT_TRUE(decompress_into(reference, expected));
    EXPECT_TRUE(testkit::same_voxels(reference, tree));
  }
}

// Once its updates stop, a tree that took hundreds of them, fitted, is the size of a fresh decode of what it holds:
// a small one on the heap, and a terrain chunk's in a mapping of its own, which gives back every page past its nodes.
TEST(Decompress, ATreeFittedOnceItsUpdatesStopIsTheSizeOfAFreshDecode) {
  struct Case {
    const char* name;
    BrickTree first;  // the content it starts and ends with
    bool mapped;
  };
  const Case cases[] = {
      {"a small tree", testkit::random_tree(33, 64), false},
      {"a terrain chunk", testkit::terrain_chunk(), true},
  };
  std::vector<CompressedBrickTree> others;
  for (const std::uint32_t seed : {31u, 32u}) others.push_back(compress_tree(testkit::random_tree(seed, 64), kExtents, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompressedBrickTree first = compress_tree(c.first, kExtents, 0);
    BrickTree tree;
    ASSERT_TRUE(decompress_into(tree, first));
    std::mt19937 rng(5);
    for (unsigned update = 0; update < 300; ++update) {  // a brush's cells, each time from another source
      const unsigned x = rng() % 3, y = rng() % 3, z = rng() % 3;
      std::uint64_t mask = 0;
      for (unsigned d = 0; d < 8; ++d)
        mask |= std::uint64_t{1} << brick::cell_index(x + (d & 1), y + (d >> 1 & 1), z + (d >> 2));
      const CompressedBrickTree& source = update % 3 == 2 ? first : others[update % 3];
      ASSERT_TRUE(decompress_into(tree, carrying(source, mask)));
    }
    ASSERT_TRUE(decompress_into(tree, first));  // the last update brings the first content back whole
    BrickTree fresh;
    ASSERT_TRUE(decompress_into(fresh, first));
    ASSERT_EQ(fresh.nodes().mapped(), c.mapped);
    ASSERT_GT(tree.capacity(), fresh.capacity());

    tree.fit_nodes();
    expect_sound(tree);
    EXPECT_TRUE(testkit::same_voxels(fresh, tree));
    EXPECT_EQ(tree.node_count(), fresh.node_count());
    EXPECT_EQ(tree.capacity(), fresh.capacity());
    EXPECT_EQ(tree.nodes().mapped(), c.mapped);
    if (c.mapped) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(tree.nodes().data());
      const std::size_t page = base::testing::page_bytes();
      const std::size_t used_pages = (tree.node_count() * sizeof(BrickNode) + page - 1) / page;
      EXPECT_LE(base::testing::resident_pages(data, brick::NodeArray::kReservedBytes), used_pages);
    }
  }
}

// Streams a hostile peer could send. Each is refused and the target stays exactly as it was.
TEST(Decompress, HostileStreamsAreRefusedAndLeaveTheTargetUnchanged) {
  const BrickTree source = testkit::random_tree(21, 20);
  const CompressedBrickTree good = compress_tree(source, kExtents, 0);
  unsigned cell = 0;
  auto is_deep = [&](unsigned i) {
    const auto* sparse = std::get_if<Sparse>(&good.inner().contents[i]);
    return sparse != nullptr && sparse->nodes >= 3;
  };
  while (cell < 64 && !is_deep(cell)) ++cell;
  ASSERT_LT(cell, 64u);
  const Sparse& sparse = std::get<Sparse>(good.inner().contents[cell]);
  auto records = [&] {
    auto bytes = zstd_context::decompress_frame(sparse.bytes(), std::size_t{sparse.nodes} * NODE_BYTES);
    std::vector<BrickNode> nodes(bytes->size() / NODE_BYTES);
    std::memcpy(static_cast<void*>(nodes.data()), bytes->data(), bytes->size());
    return nodes;
  }();
  ASSERT_GE(records.size(), 3u);
  auto frame = [](const std::vector<BrickNode>& nodes) {
    return zstd_context::compress_frame({reinterpret_cast<const std::uint8_t*>(nodes.data()),
                                         nodes.size() * NODE_BYTES}, 0);
  };
  // The top node's first child entry, and a brick below one of its level-0 nodes.
  const auto top_position = static_cast<std::uint32_t>(records.size() - 1);
  const unsigned first_child = static_cast<unsigned>(std::countr_zero(records.back().mask));
  std::uint32_t brick = NO_NODE;
  for (unsigned j = 0; j < 64 && brick == NO_NODE; ++j) {
    if (!records.back().has_child(j)) continue;
    const std::uint32_t node = top_position + records.back().entries[j];
    if (records[node].mask != 0) {
      brick = node + records[node].entries[std::countr_zero(records[node].mask)];
    }
  }
  ASSERT_NE(brick, NO_NODE);

  struct Case {
    const char* name;
    std::function<Sparse()> make;
    Kind kind;
  };
  const std::uint32_t n = sparse.nodes;
  const Case cases[] = {
      {"truncated", [&] { Bytes b(sparse.bytes().begin(), sparse.bytes().end() - 1);
                          return Sparse{make_shared_bytes(b), n}; }, Kind::frame},
      {"over-long", [&] { return Sparse{sparse.buffer, n - 1}; }, Kind::frame},
      {"short", [&] { return Sparse{sparse.buffer, n + 1}; }, Kind::length},
      {"two frames", [&] { Bytes b(sparse.bytes().begin(), sparse.bytes().end());
                           b.insert(b.end(), sparse.bytes().begin(), sparse.bytes().end());
                           return Sparse{make_shared_bytes(b), 2 * n}; }, Kind::frame},
      {"zero records", [&] { return Sparse{sparse.buffer, 0}; }, Kind::no_nodes},
      {"empty buffer", [&] { return Sparse{nullptr, 1}; }, Kind::frame},
      {"over the cap", [&] { return Sparse{sparse.buffer, MAX_CELL_NODES + 1}; }, Kind::too_many_nodes},
      {"bomb", [&] { return Sparse{make_shared_bytes(zstd_context::compress_frame(Bytes(64 << 20, 0), 0)),
                                   MAX_CELL_NODES}; }, Kind::frame},
      {"garbage", [&] { return Sparse{make_shared_bytes({0x10, 0x20, 0x30, 0x40, 0x50}), 1}; }, Kind::frame},
      {"forward child", [&] { auto r = records; r.back().entries[first_child] = 0; return Sparse{
                                  make_shared_bytes(frame(r)), n}; }, Kind::bad_child},
      {"child before the run", [&] { auto r = records; r.back().entries[first_child] = 0x8000'0000u;
                                     return Sparse{make_shared_bytes(frame(r)), n}; }, Kind::bad_child},
      {"child named twice", [&] { auto r = records; const unsigned other = first_child == 63 ? 62 : 63;
                                  r.back().mask |= std::uint64_t{1} << other;
                                  r.back().entries[other] = r.back().entries[first_child];
                                  return Sparse{make_shared_bytes(frame(r)), n}; }, Kind::shared_child},
      {"orphan record", [&] { auto r = records; r.insert(r.begin(), BrickNode{});
                              return Sparse{make_shared_bytes(frame(r)), n + 1}; }, Kind::orphan},
      {"brick mask", [&] { auto r = records; r[brick].mask ^= 1;
                           return Sparse{make_shared_bytes(frame(r)), n}; }, Kind::brick_mask},
  };
  const BrickTree before = testkit::random_tree(22, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressedBrickTree hostile = good;
    hostile.make_mut().contents[cell] = c.make();
    BrickTree target = before;
    const auto result = decompress_into(target, hostile);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << display(result.error());
    EXPECT_EQ(result.error().cell, cell);
    EXPECT_EQ(target, before);
    // The thread's context is fine afterwards.
    BrickTree fresh;
    ASSERT_TRUE(decompress_into(fresh, good));
    EXPECT_TRUE(testkit::same_voxels(source, fresh));
  }
}

TEST(Decompress, ErrorTexts) {
  struct Case {
    DecompressionError error;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::no_nodes, 3}, "Compressed cell 3 holds no nodes."},
      {{Kind::too_many_nodes, 4, 5000}, "Compressed cell 4 claims 5000 nodes; a cell holds at most 4161."},
      {{Kind::frame, 5, 0, {zstd_context::DecompressError::Kind::truncated}},
       "Compressed cell 5: Compressed data ended inside its frame."},
      {{Kind::length, 6, 528}, "Compressed cell 6 decodes to 528 bytes, fewer than its nodes need."},
      {{Kind::bad_child, 7, 2}, "Compressed cell 7: node 2 names a child that is not an earlier node."},
      {{Kind::shared_child, 8, 1}, "Compressed cell 8: node 1 is named twice."},
      {{Kind::orphan, 9, 0}, "Compressed cell 9: node 0 is not part of the cell's tree."},
      {{Kind::brick_mask, 10, 0}, "Compressed cell 10: brick 0 has a mask that differs from its voxels."},
      {{Kind::tree_full}, "Decompressed cells would exceed the node limit of a brick tree."},
  };
  for (const Case& c : cases) EXPECT_EQ(display(c.error), c.text);
}

}  // namespace
}  // namespace voxel::compression_as
