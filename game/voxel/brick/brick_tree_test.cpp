#include "game/voxel/brick/brick_tree.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "base/memory_test_support.h"
#include "base/sanitizers.h"
#include "game/voxel/testing/trees.h"

namespace voxel::brick {
namespace {

using base::testing::resident_pages;

// Minor page faults this thread has taken so far: how many fresh pages it touched.
long faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}


constexpr std::uint32_t kFlag = 0x8000'0000u;

using testkit::free_list;

BrickVoxels mixed_voxels(std::uint32_t seed) {
  BrickVoxels v{};
  for (unsigned k = 0; k < 64; ++k) v[k] = (k % 3 == 0) ? kFlag | (seed + k) : seed + k;
  return v;
}

BrickVoxels filled(std::uint32_t value) {
  BrickVoxels v;
  v.fill(value);
  return v;
}

// Root -> level-1 node in root cell `a` -> level-0 node in its cell `b`.
BrickCursor level0_cursor(BrickTree& tree, unsigned a = 0, unsigned b = 0) {
  const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, a);
  return tree.split_cell(l1, b);
}

TEST(BrickTree, NewTreeIsOneZeroRoot) {
  const BrickTree tree;
  ASSERT_EQ(tree.node_count(), 1u);
  EXPECT_EQ(tree.free_head(), 0xFFFF'FFFFu);
  const char zeros[264] = {};
  EXPECT_EQ(std::memcmp(&tree.node(0), zeros, 264), 0);
  EXPECT_EQ(tree.voxel(255, 17, 3), 0u);
  EXPECT_EQ(find_fault(tree), std::nullopt);
}

TEST(BrickTree, GrowthDoublesFromFourNodes) {
  BrickTree tree;
  EXPECT_EQ(tree.capacity(), 4u);
  for (int i = 0; i < 3; ++i) tree.push_node({});
  EXPECT_EQ(tree.capacity(), 4u);
  tree.push_node({});
  EXPECT_EQ(tree.capacity(), 8u);
  for (int i = 0; i < 4; ++i) tree.push_node({});
  EXPECT_EQ(tree.capacity(), 16u);
}

// Nodes whose bytes tell their index apart.
BrickNode numbered(std::size_t i) {
  BrickNode node;
  node.mask = i;
  node.entries[63] = static_cast<std::uint32_t>(i * 7);
  return node;
}

bool holds_numbered(const NodeArray& nodes, std::size_t count) {
  if (nodes.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (nodes[i] != numbered(i)) return false;
  return true;
}

TEST(NodeArray, KeepsItsNodesFromTheHeapIntoAMappingAndBack) {
  const std::size_t mapped_count = NodeArray::kMappedBytes / sizeof(BrickNode) + 1;
  NodeArray nodes;
  for (std::size_t i = 0; i < 100; ++i) nodes.push_back(numbered(i));
  EXPECT_FALSE(nodes.mapped());
  EXPECT_EQ(nodes.capacity(), 128u);
  for (std::size_t i = 100; i < 3 * mapped_count; ++i) nodes.push_back(numbered(i));
  EXPECT_TRUE(nodes.mapped());
  EXPECT_TRUE(holds_numbered(nodes, 3 * mapped_count));
  // Past the reserved address space the mapping moves; only the nodes written are ever backed by memory.
  nodes.reserve(NodeArray::kReservedBytes / sizeof(BrickNode) + 1);
  EXPECT_TRUE(holds_numbered(nodes, 3 * mapped_count));
  for (std::size_t i = 3 * mapped_count; i < 3 * mapped_count + 10; ++i) nodes.push_back(numbered(i));
  EXPECT_TRUE(holds_numbered(nodes, 3 * mapped_count + 10));
  nodes.resize(3 * mapped_count);

  const NodeArray copy = nodes;  // a copy's capacity is its size
  EXPECT_EQ(copy.capacity(), copy.size());
  EXPECT_EQ(copy, nodes);

  nodes.resize(10);  // shrinking keeps the front, growing adds zero nodes
  nodes.resize(12);
  EXPECT_EQ(nodes[11], BrickNode{});
  nodes.resize(10);
  EXPECT_TRUE(holds_numbered(nodes, 10));
  nodes.shrink_to_fit();
  EXPECT_FALSE(nodes.mapped());
  EXPECT_EQ(nodes.capacity(), 10u);
  EXPECT_TRUE(holds_numbered(nodes, 10));
  EXPECT_NE(copy, nodes);

  nodes.reserve(40);  // shrink_to never goes below the size, and never grows
  nodes.shrink_to(4);
  EXPECT_EQ(nodes.capacity(), 10u);
  nodes.shrink_to(50);
  EXPECT_EQ(nodes.capacity(), 10u);
  EXPECT_TRUE(holds_numbered(nodes, 10));

  NodeArray moved = std::move(nodes);
  EXPECT_TRUE(holds_numbered(moved, 10));
  EXPECT_EQ(nodes.size(), 0u);  // NOLINT: a moved-from array is empty
  EXPECT_EQ(nodes.capacity(), 0u);
}

// Growing a big tree must not copy it into fresh memory: it grows in place, so reading every node after the array
// doubled faults no page in but the new node's (a copy would fault in the whole new array, 32 MiB here).
TEST(NodeArray, GrowingAMappedArrayFaultsNoPageItAlreadyHad) {
  BrickTree tree;
  tree.reserve_nodes((std::size_t{32} << 20) / sizeof(BrickNode));
  while (tree.node_count() < tree.capacity()) tree.push_node(numbered(tree.node_count()));
  const std::size_t full = tree.node_count();
  const long before = faults();
  tree.push_node(numbered(full));
  const bool intact = holds_numbered(tree.nodes(), full + 1);
  const long after = faults();
  EXPECT_TRUE(intact);
  EXPECT_GT(tree.capacity(), full);
  EXPECT_LE(after - before, 4) << "page faults while growing and reading a " << full << "-node tree";
}

// Trees of about the same size come and go all the time on the server: a large array given back is kept warm for
// the next, whose nodes then land on pages already backed (fresh ones would take 2,048 faults here; the heap part
// of the growth may take a few; under a sanitizer, whose own allocator and shadow memory back the heap part afresh,
// several hundred).
TEST(NodeArray, AFreedLargeArrayLeavesItsPagesWarmForTheNext) {
  const std::size_t count = (std::size_t{8} << 20) / sizeof(BrickNode);
  { NodeArray first(std::vector<BrickNode>(count, numbered(1))); }
  const long before = faults();
  NodeArray second;
  for (std::size_t i = 0; i < count; ++i) second.push_back(numbered(i));
  const long after = faults();
  EXPECT_TRUE(holds_numbered(second, count));
  EXPECT_LE(after - before, base::kSanitized ? 1024 : 256) << "page faults while filling " << count << " nodes";
}

// Once the process gives its free memory back (a burst is over: peers dropped, the trees built for them gone), the
// arrays kept warm go back too: the next array's nodes land on fresh pages again (2,048 faults here).
TEST(NodeArray, KeptArraysGoBackWithTheProcessesFreeMemory) {
  const std::size_t count = (std::size_t{8} << 20) / sizeof(BrickNode);
  { NodeArray first(std::vector<BrickNode>(count, numbered(1))); }
  base::give_back_free_memory();
  const long before = faults();
  NodeArray second;
  for (std::size_t i = 0; i < count; ++i) second.push_back(numbered(i));
  const long after = faults();
  EXPECT_TRUE(holds_numbered(second, count));
  EXPECT_GE(after - before, 1024) << "page faults while filling " << count << " nodes";
}

TEST(BrickTree, ChildBelowItsParentHasAWrappedEntry) {
  BrickTree tree;
  for (int i = 1; i <= 10; ++i) tree.push_node({});
  tree.free_subtree(3, 0);
  const BrickCursor parent{10, 0, 0, 1};
  const BrickCursor child = tree.split_cell(parent, 5);
  EXPECT_EQ(child, (BrickCursor{3, 10, 5, 0}));
  EXPECT_EQ(tree.node(10).entries[5], 0xFFFF'FFF9u);  // 2^32 - 7
  EXPECT_EQ(tree.child_cursor(parent, 5).index, 3u);
}

TEST(BrickTree, FreeListIsLastInFirstOutThroughTheFirstFourBytes) {
  BrickTree tree;
  for (int i = 0; i < 4; ++i) tree.push_node({});
  tree.node(2).mask = 0xDEAD'BEEF'0000'0000ull;
  tree.free_subtree(1, 0);  // A
  tree.free_subtree(2, 0);  // B
  EXPECT_EQ(free_list(tree), (std::vector<std::uint32_t>{2, 1}));
  // The next pointer lives in the low four bytes; the rest of a free node is left stale.
  EXPECT_EQ(tree.node(2).mask, 0xDEAD'BEEF'0000'0001ull);
  EXPECT_EQ(tree.node(1).mask, 0xFFFF'FFFFull);

  BrickNode n;
  n.entries[7] = 42;
  EXPECT_EQ(tree.take_node(n), 2u);
  EXPECT_EQ(tree.node(2), n);
  EXPECT_EQ(tree.take_node(n), 1u);
  EXPECT_EQ(tree.free_head(), NO_NODE);
  EXPECT_EQ(tree.take_node(n), 5u);
  EXPECT_EQ(tree.node_count(), 6u);
}

TEST(BrickTree, FreeSubtreeFreesChildrenFirstWithoutFollowingBrickMasks) {
  BrickTree tree;
  const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, 9);  // node 1
  const BrickCursor a = tree.split_cell(l1, 0);            // node 2
  tree.set_brick(a, 4, mixed_voxels(100));                 // node 3
  tree.set_brick(a, 6, filled(kFlag | 7));                 // node 4, a full voxel mask
  const BrickCursor b = tree.split_cell(l1, 63);           // node 5
  tree.set_brick(b, 0, mixed_voxels(200));                 // node 6
  ASSERT_EQ(tree.node_count(), 7u);
  ASSERT_EQ(find_fault(tree), std::nullopt);

  tree.free_subtree(1, 2);
  EXPECT_EQ(free_list(tree), (std::vector<std::uint32_t>{1, 5, 6, 2, 4, 3}));
}

TEST(BrickTree, CollapseNode) {
  BrickTree tree;
  tree.collapse_node(ROOT_CURSOR);  // uniform, but the root stays
  EXPECT_EQ(tree.node_count(), 1u);
  EXPECT_EQ(tree.free_head(), NO_NODE);

  tree.node(0).entries[5] = 77;
  const BrickCursor child = tree.split_cell(ROOT_CURSOR, 5);
  tree.node(child.index).mask = 1ull << 40;  // equal entries, but a child mask
  tree.collapse_node(child);
  EXPECT_TRUE(tree.node(0).has_child(5));

  tree.node(child.index).mask = 0;
  tree.collapse_node(child);
  EXPECT_FALSE(tree.node(0).has_child(5));
  EXPECT_EQ(tree.node(0).entries[5], 77u);
  EXPECT_EQ(tree.free_head(), child.index);

  const BrickCursor again = tree.split_cell(ROOT_CURSOR, 5);
  tree.node(again.index).entries[63] = 78;  // mixed: stays
  tree.collapse_node(again);
  EXPECT_TRUE(tree.node(0).has_child(5));
}

TEST(BrickTree, SplitCellKeepsTheCellsVoxels) {
  BrickTree tree;
  tree.node(0).entries[cell_index(1, 2, 3)] = 0x0500'0ABCu;
  EXPECT_EQ(tree.voxel(64 + 10, 128 + 20, 192 + 30), 0x0500'0ABCu);
  const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, cell_index(1, 2, 3));
  const BrickCursor l0 = tree.split_cell(l1, cell_index(2, 1, 3));
  EXPECT_EQ(l0.level, 0);
  EXPECT_EQ(tree.node(l0.index).mask, 0u);
  for (std::uint32_t e : tree.node(l0.index).entries) EXPECT_EQ(e, 0x0500'0ABCu);
  for (std::uint32_t x : {64u, 127u, 96u})
    for (std::uint32_t y : {128u, 191u})
      for (std::uint32_t z : {192u, 255u}) EXPECT_EQ(tree.voxel(x, y, z), 0x0500'0ABCu);
  EXPECT_EQ(tree.voxel(0, 0, 0), 0u);
  EXPECT_EQ(find_fault(tree), std::nullopt);
}

TEST(BrickTree, SetBrickCases) {
  BrickTree tree;
  const BrickCursor l0 = level0_cursor(tree);
  const unsigned cell = cell_index(1, 0, 2);

  // A mixed brick becomes a node whose mask is its voxels' bit 31.
  const BrickVoxels first = mixed_voxels(10);
  tree.set_brick(l0, cell, first);
  ASSERT_TRUE(tree.node(l0.index).has_child(cell));
  const std::uint32_t brick = tree.child_cursor(l0, cell).index;
  EXPECT_EQ(tree.node(brick).entries, first);
  EXPECT_EQ(tree.node(brick).mask, 0x9249'2492'4924'9249ull);
  EXPECT_EQ(tree.voxel(4 + 3, 1, 8 + 2), first[cell_index(3, 1, 2)]);

  // New mixed voxels overwrite the brick in place.
  tree.set_brick(l0, cell, mixed_voxels(20));
  EXPECT_EQ(tree.child_cursor(l0, cell).index, brick);
  EXPECT_EQ(tree.node(brick).entries, mixed_voxels(20));

  // 64 zero voxels: the cell becomes uniform and the brick goes to the head of the free list.
  tree.set_brick(l0, cell, filled(0));
  EXPECT_FALSE(tree.node(l0.index).has_child(cell));
  EXPECT_EQ(tree.node(l0.index).entries[cell], 0u);
  EXPECT_EQ(tree.free_head(), brick);

  // Equal voxels that carry bit 31 are still a brick, with a full mask.
  tree.set_brick(l0, 0, filled(kFlag | 3));
  ASSERT_TRUE(tree.node(l0.index).has_child(0));
  EXPECT_EQ(tree.child_cursor(l0, 0).index, brick);  // reused from the free list
  EXPECT_EQ(tree.node(brick).mask, ~0ull);

  // Equal flag-free voxels on a cell without a brick only set the entry.
  const std::size_t count = tree.node_count();
  tree.set_brick(l0, 2, filled(0x0500'0123u));
  EXPECT_EQ(tree.node(l0.index).entries[2], 0x0500'0123u);
  EXPECT_EQ(tree.node_count(), count);
  EXPECT_EQ(find_fault(tree), std::nullopt);
}

TEST(BrickTreeDeathTest, SetBrickAboveLevelZeroStops) {
  BrickTree tree;
  const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, 0);
  EXPECT_DEATH(tree.set_brick(l1, 0, filled(0)), "assertion failed: self\\.level == 0");
}

TEST(BrickTree, CopyIsByteEqualAndIndependent) {
  BrickTree source;
  const BrickCursor l0 = level0_cursor(source, 3, 5);
  source.set_brick(l0, 1, mixed_voxels(1));
  source.set_brick(l0, 2, mixed_voxels(2));
  source.set_brick(l0, 1, filled(9));  // leaves a free node
  BrickTree destination;
  level0_cursor(destination, 7, 7);
  for (int i = 0; i < 20; ++i) destination.push_node({});

  destination.copy_from(source);
  ASSERT_EQ(destination.node_count(), source.node_count());
  EXPECT_EQ(std::memcmp(destination.nodes().data(), source.nodes().data(), source.node_count() * sizeof(BrickNode)), 0);
  EXPECT_EQ(destination.free_head(), source.free_head());
  EXPECT_NE(destination.free_head(), NO_NODE);
  EXPECT_EQ(destination.capacity(), destination.node_count());

  destination.set_brick(l0, 1, mixed_voxels(3));  // reuses the free node in the copy only
  EXPECT_NE(destination, source);
  EXPECT_EQ(source.voxel(192 + 16 + 4, 16, 0), 9u);  // root cell 3, level-1 cell 5, brick 1
  source.set_brick(l0, 2, filled(0));
  EXPECT_EQ(destination.voxel(192 + 16 + 8, 16, 0), mixed_voxels(2)[0]);
  const std::size_t count = destination.node_count();
  destination.push_node({});  // full: grows
  EXPECT_GT(destination.capacity(), count + 1);
}

TEST(BrickTree, FreeCountFollowsTheFreeList) {
  BrickTree tree;
  for (int i = 0; i < 6; ++i) tree.push_node({});
  tree.free_subtree(2, 0);
  tree.free_subtree(5, 0);
  tree.free_subtree(3, 0);
  EXPECT_EQ(tree.free_count(), 3u);
  (void)tree.take_node({});
  EXPECT_EQ(tree.free_count(), 2u);

  BrickTree copy;
  copy.copy_from(tree);
  EXPECT_EQ(copy.free_count(), 2u);
  const std::uint32_t head = tree.free_head();
  BrickTree replaced;
  replaced.replace_nodes(tree.take_nodes(), head);  // counted by walking the list
  EXPECT_EQ(tree.free_count(), 0u);
  EXPECT_EQ(replaced.free_count(), 2u);
  EXPECT_EQ(find_fault(replaced), std::nullopt);

  // A count the caller got wrong is a broken invariant.
  BrickTree miscounted;
  miscounted.replace_nodes(replaced.nodes(), replaced.free_head(), 3);
  EXPECT_NE(find_fault(miscounted), std::nullopt);
}

// Packing: reachable nodes move down in their order with their child entries fixed, wrapped ones included; free
// nodes and nodes nothing reaches are dropped.
TEST(BrickTree, PackingMovesReachableNodesDownInOrder) {
  BrickTree tree;
  for (int i = 1; i <= 10; ++i) tree.push_node({});  // unreachable
  tree.node(0).mask = 1;
  tree.node(0).entries[0] = 10;  // a level-1 node at 10
  tree.free_subtree(3, 0);
  tree.free_subtree(7, 0);
  const BrickCursor l0 = tree.split_cell({10, 0, 0, 1}, 5);  // takes 7: a child below its parent
  tree.set_brick(l0, 2, mixed_voxels(1));                     // takes 3
  tree.free_subtree(5, 0);
  ASSERT_EQ(find_fault(tree), std::nullopt);
  const BrickTree before = tree;
  const std::size_t capacity = tree.capacity();

  tree.pack_nodes();
  ASSERT_EQ(find_fault(tree), std::nullopt);
  ASSERT_EQ(tree.node_count(), 4u);  // 0, 3, 7, 10
  EXPECT_EQ(tree.free_head(), NO_NODE);
  EXPECT_EQ(tree.free_count(), 0u);
  EXPECT_EQ(tree.capacity(), capacity);
  EXPECT_EQ(tree.node(0).entries[0], 3u);
  EXPECT_EQ(tree.node(3).entries[5], 0xFFFF'FFFFu);  // 2 - 3
  EXPECT_EQ(tree.node(2).entries[2], 0xFFFF'FFFFu);  // 1 - 2
  EXPECT_EQ(tree.node(1), before.node(3));
  EXPECT_TRUE(testkit::same_voxels(before, tree));

  // Trees with every node kind and a history of frees.
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    BrickTree random = testkit::random_tree(seed, 40);
    const BrickTree original = random;
    random.pack_nodes();
    ASSERT_EQ(find_fault(random), std::nullopt) << "seed " << seed;
    EXPECT_EQ(random.node_count(), original.node_count() - original.free_count()) << "seed " << seed;
    EXPECT_TRUE(testkit::same_voxels(original, random)) << "seed " << seed;
  }
}

// A tree of `in_use` reachable nodes (the root, level-1 nodes, level-0 nodes under them, then bricks under those),
// then `free` free nodes, with room for `capacity`.
BrickTree tree_with(std::size_t in_use, std::size_t free, std::size_t capacity) {
  BrickTree tree;
  tree.reserve_nodes(capacity);
  std::vector<BrickCursor> level1, level0;
  for (std::size_t k = 1; k < in_use; ++k) {
    if (k <= 64) {
      level1.push_back(tree.split_cell(ROOT_CURSOR, static_cast<unsigned>(k - 1)));
    } else if (k <= 64 + 64 * 64) {
      level0.push_back(tree.split_cell(level1[(k - 65) / 64], static_cast<unsigned>((k - 65) % 64)));
    } else {
      const std::size_t brick = k - 65 - 64 * 64;
      tree.set_brick(level0[brick / 64], static_cast<unsigned>(brick % 64), mixed_voxels(static_cast<std::uint32_t>(k)));
    }
  }
  for (std::size_t k = 0; k < free; ++k) tree.push_node({});
  for (std::size_t k = 0; k < free; ++k) tree.free_subtree(static_cast<std::uint32_t>(in_use + k), 0);
  return tree;
}

// The nodes that moved down leave stale copies behind: a mapped tree's pages past its packed nodes go back.
TEST(BrickTree, PackingAMappedTreeGivesBackThePagesPastItsNodes) {
  const std::size_t count = (std::size_t{8} << 20) / sizeof(BrickNode);
  BrickTree tree;
  tree.reserve_nodes(count);
  for (std::size_t i = 1; i < count; ++i) tree.push_node(numbered(i));
  for (std::size_t i = 1; i < count; ++i) tree.free_subtree(static_cast<std::uint32_t>(i), 0);
  ASSERT_TRUE(tree.nodes().mapped());
  const void* data = tree.nodes().data();
  ASSERT_GE(resident_pages(data, count * sizeof(BrickNode)), 2000u);
  tree.pack_nodes();
  ASSERT_EQ(tree.nodes().data(), data);  // capacity kept: still the same mapping
  EXPECT_LE(resident_pages(data, count * sizeof(BrickNode)), 1u);
  EXPECT_EQ(tree.node_count(), 1u);
}

TEST(BrickTree, ReclaimPacksPastHalfFreeAndGivesBackRoomPastFourTimesTheNodes) {
  struct Case {
    const char* name;
    std::size_t in_use, free, capacity;
    bool packs;
    std::size_t nodes_after, capacity_after;
  };
  constexpr std::size_t kMin = BrickTree::kPackFreeNodes;
  const Case cases[] = {
      {"few free nodes", 100, 50, 256, false, 150, 256},
      {"most free, but too few to pack", 10, kMin - 1, 128, false, 10 + kMin - 1, 128},
      {"just past half", kMin, kMin + 1, 4 * kMin, true, kMin, 4 * kMin},
      {"half", kMin + 1, kMin + 1, 4 * kMin, false, 2 * kMin + 2, 4 * kMin},
      {"room past four times", 100, 0, 401, false, 100, 200},
      {"room four times", 100, 0, 400, false, 100, 400},
      {"packed, then room given back", 100, 200, 2000, true, 100, 200},
      {"a small array keeps its room", 2, 0, 4 * kMin, false, 2, 4 * kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrickTree tree = tree_with(c.in_use, c.free, c.capacity);
    ASSERT_EQ(tree.capacity(), c.capacity);
    ASSERT_EQ(tree.free_count(), c.free);
    const BrickTree before = tree;
    EXPECT_EQ(tree.reclaim(), c.packs);
    EXPECT_EQ(tree.node_count(), c.nodes_after);
    EXPECT_EQ(tree.capacity(), c.capacity_after);
    EXPECT_EQ(find_fault(tree), std::nullopt);
    EXPECT_TRUE(testkit::same_voxels(before, tree));
  }
}

// A tree whose writes stopped gives back everything past its nodes: holes, capacity and, in a mapped array, every
// page past its last node, whether or not it packed.
TEST(BrickTree, FittingLeavesOnlyTheNodesInUse) {
  struct Case {
    const char* name;
    std::size_t in_use, free, capacity;
    std::size_t touched;  // nodes written past the last one before it is fitted
    bool mapped_after;
    // Built in the reservation of a longer array freed just before, taken warm: backed past its capacity.
    bool warm = false;
  };
  constexpr std::size_t kMappedNodes = NodeArray::kMappedBytes / sizeof(BrickNode) + 1;
  const Case cases[] = {
      {"holes and room", 100, 50, 1000, 0, false},
      {"room only", 100, 0, 1000, 600, false},
      {"a few holes, fewer than reclaim packs", 100, 10, 110, 0, false},
      {"already fitted", 100, 0, 100, 0, false},
      {"mapped, then small enough for the heap", 4000, 4000, 4 * kMappedNodes, 0, false},
      {"mapped, holes and room", 2 * kMappedNodes, 1000, 8 * kMappedNodes, 0, true},
      {"mapped, room written past the nodes", 2 * kMappedNodes, 0, 8 * kMappedNodes, 4 * kMappedNodes, true},
      {"mapped, its capacity its size, taken warm", 2 * kMappedNodes, 0, 2 * kMappedNodes, 0, true, true},
  };
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.warm) {
      base::give_back_free_memory();  // no other reservation kept warm
      NodeArray longer;
      longer.resize(8 * kMappedNodes);
    }
    BrickTree tree = tree_with(c.in_use, c.free, c.capacity);
    if (c.touched != 0) {
      NodeArray nodes = tree.take_nodes();
      nodes.resize(c.in_use + c.touched);  // as a decoder's area behind the nodes
      nodes.resize(c.in_use);
      tree.replace_nodes(std::move(nodes), NO_NODE, 0);
    }
    ASSERT_EQ(tree.capacity(), c.capacity);
    const std::size_t kept = (c.in_use * sizeof(BrickNode) + page - 1) / page * page;
    const auto resident_past_the_nodes = [&] {
      return resident_pages(reinterpret_cast<const std::uint8_t*>(tree.nodes().data()) + kept,
                            NodeArray::kReservedBytes - kept);
    };
    if (c.warm) {
      ASSERT_GT(resident_past_the_nodes(), 0u);
    }
    const BrickTree before = tree;
    tree.fit_nodes();
    EXPECT_EQ(tree.node_count(), c.in_use);
    EXPECT_EQ(tree.capacity(), c.in_use);
    EXPECT_EQ(tree.free_count(), 0u);
    EXPECT_EQ(tree.nodes().mapped(), c.mapped_after);
    EXPECT_EQ(find_fault(tree), std::nullopt);
    EXPECT_TRUE(testkit::same_voxels(before, tree));
    if (tree.nodes().mapped()) {
      EXPECT_EQ(resident_past_the_nodes(), 0u);
    }
  }
}

TEST(BrickTree, FindFaultNamesBrokenInvariants) {
  BrickTree tree;
  const BrickCursor l0 = level0_cursor(tree);
  tree.set_brick(l0, 0, mixed_voxels(1));
  ASSERT_EQ(find_fault(tree), std::nullopt);

  BrickTree bad_mask = tree;
  bad_mask.node(3).mask ^= 2;
  EXPECT_NE(find_fault(bad_mask), std::nullopt);

  BrickTree out_of_range = tree;
  out_of_range.node(2).entries[0] = 1000;
  EXPECT_NE(find_fault(out_of_range), std::nullopt);

  BrickTree free_and_reachable = tree;
  free_and_reachable.free_subtree(3, 0);
  EXPECT_NE(find_fault(free_and_reachable), std::nullopt);

  BrickTree cycle = tree;
  cycle.push_node({});
  cycle.free_subtree(4, 0);
  cycle.node(4).mask = 4;  // points at itself
  EXPECT_NE(find_fault(cycle), std::nullopt);
}

}  // namespace
}  // namespace voxel::brick
