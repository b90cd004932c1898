#include "game/voxel/downscale/downscale.h"

#include <bit>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/testing/trees.h"

namespace voxel::downscale {
namespace {

using brick::BrickCursor;
using brick::BrickNode;
using brick::BrickTree;
using brick::BrickVoxels;
using brick::ROOT_CURSOR;
using testkit::differences;
using testkit::free_list;
using testkit::is_compact;

constexpr std::uint32_t kSolid = 0x85000456u;      // present: bit 31
constexpr std::uint32_t kFlagFree = 0x05000123u;   // colour and substance, no bit 31
constexpr std::uint32_t kShaded = 0x07ABC123u;     // colour, normal bits, substance, but bit 31 clear

using Sources = std::array<const BrickTree*, 8>;

BrickTree uniform_tree(std::uint32_t word) {
  BrickTree tree;
  tree.node(0).entries.fill(word);
  return tree;
}

TEST(DownscaleRoot, MaskConstants) {
  EXPECT_EQ(source_cells_mask(0), 0x00330033ull);
  EXPECT_EQ(source_cells_mask(5), 0xcc00cc00ull);   // root cells 10, 11, 14, 15, 26, 27, 30, 31
  EXPECT_EQ(source_cells_mask(42), 0x00330033ull);  // source 7, root cells 0, 1, 4, 5, 16, 17, 20, 21
  EXPECT_EQ(source_cells_mask(63), 0xcc00cc0000000000ull);
}

TEST(DownscaleRoot, NoReadersLeaveTheDestinationAlone) {
  BrickTree destination = testkit::tree_from([](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((x >> 3) ^ (y >> 2) ^ (z >> 4)) % 3 == 0 ? kSolid : 0u;
  });
  const BrickTree before = destination;
  downscale_root(destination, Sources{});
  EXPECT_EQ(destination, before);
}

// Root cell `cell` holds level-1 node 1, whose cell 0 holds level-0 node 2, whose cell 0 holds a brick (node 3).
BrickTree one_brick_under(unsigned cell) {
  BrickTree tree;
  const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, cell);
  const BrickCursor l0 = tree.split_cell(l1, 0);
  BrickVoxels voxels{};
  voxels[0] = kSolid;
  tree.set_brick(l0, 0, voxels);
  return tree;
}

TEST(DownscaleRoot, UniformSourceCellsAreCopiedExactly) {
  // The destination holds a subtree in cell 5, which source 0 covers with eight equal flag-free cells.
  BrickTree destination = one_brick_under(5);
  ASSERT_EQ(destination.node_count(), 4u);

  const BrickTree source = uniform_tree(kFlagFree);
  downscale_root(destination, Sources{&source});
  for (unsigned d : {0u, 1u, 4u, 5u, 16u, 17u, 20u, 21u}) EXPECT_EQ(destination.node(0).entries[d], kFlagFree) << d;
  EXPECT_EQ(destination.node(0).mask, 0u);
  EXPECT_EQ(destination.node(0).entries[2], 0u);  // source 1 absent
  // The old subtree went to the free list children first, its level-1 node last (at the head).
  EXPECT_EQ(free_list(destination), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(DownscaleRoot, OnlyReaderZeroRewritesOnlyItsCells) {
  BrickTree destination = testkit::tree_from([](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((x >> 5) + (y >> 4) + (z >> 2)) % 3 == 0 ? kSolid : kFlagFree;
  });
  const BrickTree before = destination;
  const BrickTree source = testkit::tree_from([](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((x >> 1) + 2 * (y >> 3) + 3 * (z >> 2)) % 5 == 0 ? 0x80000001u : 0u;
  });
  downscale_root(destination, Sources{&source});
  const std::vector<glm::ivec3> changed = differences(before, destination);
  EXPECT_FALSE(changed.empty());
  for (const glm::ivec3 p : changed) ASSERT_TRUE(p.x < 128 && p.y < 128 && p.z < 128);
  for (unsigned d = 0; d < 64; ++d) {
    if ((d & 2) || (d & 8) || (d & 32)) {
      EXPECT_EQ(destination.node(0).entries[d], before.node(0).entries[d]) << d;
    }
  }
  EXPECT_EQ(brick::find_fault(destination), std::nullopt);
}

TEST(DownscaleRoot, NodeLevelCopiesUniformWordsWithoutBit31) {
  // Source 0 has root cell 10 (covering destination cell 5) uniform flag-free, the rest empty. Destination cell 5
  // gets a node whose 16-voxel cells copy their uniform source words exactly.
  BrickTree source;
  source.node(0).entries[10] = kShaded;
  BrickTree destination;
  downscale_root(destination, Sources{&source});
  EXPECT_TRUE(destination.node(0).has_child(5));
  EXPECT_EQ(destination.voxel(64, 64, 0), kShaded);
  EXPECT_EQ(destination.voxel(95, 95, 31), kShaded);
  EXPECT_EQ(destination.voxel(96, 64, 0), 0u);
  EXPECT_EQ(destination.voxel(64, 64, 32), 0u);
  EXPECT_TRUE(is_compact(destination));
}

TEST(DownscaleRoot, ExistingChildKeepsItsIndexAndNewNodesComeFromTheFreeList) {
  BrickTree destination;
  // Cell 0 holds a level-1 node (index 1); nodes 2 and 3 are on the free list, 3 at its head.
  destination.split_cell(ROOT_CURSOR, 0);
  const std::uint32_t kept = destination.node(0).entries[0];
  const BrickCursor spare = destination.split_cell(ROOT_CURSOR, 1);
  destination.split_cell(spare, 0);
  destination.node(spare.index).entries[1] = 9;  // keeps the node from being uniform while it is freed
  destination.free_subtree(spare.index, 2);
  destination.node(0).mask &= ~std::uint64_t{2};
  destination.node(0).entries[1] = 0;
  ASSERT_EQ(free_list(destination), (std::vector<std::uint32_t>{2, 3}));

  // Mixed content under destination cells 0 and 1.
  BrickTree source;
  source.node(0).entries[0] = kSolid;
  source.node(0).entries[2] = kFlagFree;
  downscale_root(destination, Sources{&source});
  EXPECT_EQ(destination.node(0).entries[0], kept);  // node 1 again
  ASSERT_TRUE(destination.node(0).has_child(1));
  EXPECT_EQ(destination.node(0).entries[1], 2u);     // the free-list head, before any append
  EXPECT_EQ(destination.node_count(), 4u);
  EXPECT_EQ(free_list(destination), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(destination.voxel(0, 0, 0), kSolid);
  EXPECT_EQ(destination.voxel(64, 0, 0), kFlagFree);
}

// --- Brick level ----------------------------------------------------------------------------------------------

// A destination whose root cell 0 leads to a level-0 node (index 2) ready for the brick level.
struct BrickLevelFixture {
  BrickTree destination;
  BrickCursor l0;
  BrickLevelFixture() {
    const BrickCursor l1 = destination.split_cell(ROOT_CURSOR, 0);
    l0 = destination.split_cell(l1, 0);
  }
  DestinationRef ref() { return DestinationRef{&destination, l0.index, l0.parent, l0.slot, 0}; }
  const BrickNode& node() const { return destination.node(l0.index); }
};

// A source tree with a level-0 node (`index`) whose cells in `cells` are bricks of the given mask and voxels.
struct BrickSource {
  BrickTree tree;
  BrickSource(std::uint64_t mask, const BrickVoxels& voxels, std::uint64_t cells = 1) {
    const BrickCursor l1 = tree.split_cell(ROOT_CURSOR, 63);
    const BrickCursor l0 = tree.split_cell(l1, 63);
    BrickVoxels placeholder{};
    placeholder[0] = kSolid;
    for (unsigned c = 0; c < 64; ++c) {
      if (((cells >> c) & 1) == 0) continue;
      tree.set_brick(l0, c, placeholder);
      tree.node(tree.child_cursor(l0, c).index) = BrickNode{mask, voxels};  // masks may disagree with bit 31 here
    }
    index = l0.index;
  }
  std::uint32_t index;
};

SourceRefs uniform_refs(std::uint32_t word) {
  SourceRefs refs;
  refs.fill(NodeRef{nullptr, word, 0, 0, 0});
  return refs;
}

TEST(DownscaleBricks, CandidatesAreTriedXThenYThenZ) {
  struct Case {
    std::vector<unsigned> present;  // fine voxel indices in octant 0 of the brick
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{1, 4}, 1001},   // candidates 1 and 2: x wins
      {{4, 16}, 1004},  // 2 and 4: y before z
      {{5, 17}, 1005},  // 3 and 5
      {{21}, 1021},     // candidate 7 alone
      {{}, 0},          // nothing present: empty
  };
  for (const Case& c : cases) {
    BrickVoxels voxels;
    for (unsigned k = 0; k < 64; ++k) voxels[k] = 1000 + k;
    std::uint64_t mask = 0;
    for (unsigned f : c.present) mask |= std::uint64_t{1} << f;
    BrickSource source(mask, voxels);
    BrickLevelFixture fixture;
    SourceRefs refs = uniform_refs(0);
    refs[0] = NodeRef{&source.tree, source.index, 0, 0, 0};
    downscale_brick_level(fixture.ref(), refs);
    EXPECT_EQ(fixture.destination.voxel(0, 0, 0), c.expected);
  }
}

TEST(DownscaleBricks, UniformWordsAndMasks) {
  {  // All sources uniform and present: bricks of the word with a full mask, not uniform entries.
    BrickLevelFixture fixture;
    downscale_brick_level(fixture.ref(), uniform_refs(kSolid));
    EXPECT_EQ(fixture.node().mask, ~0ull);
    const BrickNode& brick = fixture.destination.node(fixture.l0.index + fixture.node().entries[63]);
    EXPECT_EQ(brick.mask, ~0ull);
    for (std::uint32_t w : brick.entries) EXPECT_EQ(w, kSolid);
  }
  {  // A uniform word without bit 31 is empty at this level.
    BrickLevelFixture fixture;
    downscale_brick_level(fixture.ref(), uniform_refs(kShaded));
    EXPECT_EQ(fixture.node().mask, 0u);
    for (std::uint32_t e : fixture.node().entries) EXPECT_EQ(e, 0u);
  }
  {  // A brick with mask 0 gives empty voxels whatever it holds.
    BrickVoxels voxels;
    voxels.fill(kSolid);
    BrickSource source(0, voxels);
    BrickLevelFixture fixture;
    SourceRefs refs = uniform_refs(0);
    refs[0] = NodeRef{&source.tree, source.index, 0, 0, 0};
    downscale_brick_level(fixture.ref(), refs);
    EXPECT_EQ(fixture.node().mask, 0u);
    EXPECT_EQ(fixture.node().entries[0], 0u);
  }
  {  // A present voxel without bit 31 passes its word on; 64 equal such words make a uniform entry.
    BrickVoxels voxels;
    voxels.fill(kFlagFree);
    BrickSource source(~0ull, voxels, ~0ull);
    BrickLevelFixture fixture;
    SourceRefs refs = uniform_refs(0);
    refs[0] = NodeRef{&source.tree, source.index, 0, 0, 0};
    downscale_brick_level(fixture.ref(), refs);
    for (unsigned e : {0u, 1u, 4u, 21u}) {
      EXPECT_FALSE(fixture.node().has_child(e)) << e;
      EXPECT_EQ(fixture.node().entries[e], kFlagFree) << e;
    }
    EXPECT_EQ(fixture.node().entries[2], 0u);  // source 1 uniform 0
    EXPECT_EQ(fixture.node().mask, 0u);

    // With only one source cell a brick, child 0 mixes those words with empty ones: a brick of mask 0.
    BrickSource one(~0ull, voxels, 1);
    BrickLevelFixture single;
    refs[0] = NodeRef{&one.tree, one.index, 0, 0, 0};
    downscale_brick_level(single.ref(), refs);
    ASSERT_TRUE(single.node().has_child(0));
    const BrickNode& brick = single.destination.node(single.l0.index + single.node().entries[0]);
    EXPECT_EQ(brick.mask, 0u);
    EXPECT_EQ(brick.entries[0], kFlagFree);
    EXPECT_EQ(brick.entries[2], 0u);
  }
}

TEST(DownscaleBricks, BrickIndicesAndFreeListOrder) {
  BrickLevelFixture fixture;
  // Destination children 0, 1 and 2 are bricks (indices 3, 4, 5).
  BrickVoxels mixed{};
  mixed[0] = kSolid;
  for (unsigned e = 0; e < 3; ++e) fixture.destination.set_brick(fixture.l0, e, mixed);
  ASSERT_EQ(fixture.destination.node_count(), 6u);
  const std::uint32_t brick0 = fixture.l0.index + fixture.node().entries[0];

  // Sources: source 0 mixed (child 0 stays a brick), all others uniform flag-free (children 2, ... become 0).
  BrickVoxels voxels{};
  voxels[0] = kSolid;
  BrickSource source(1, voxels);
  SourceRefs refs = uniform_refs(kShaded);
  refs[0] = NodeRef{&source.tree, source.index, 0, 0, 0};
  downscale_brick_level(fixture.ref(), refs);
  EXPECT_EQ(fixture.l0.index + fixture.node().entries[0], brick0);  // rewritten in place
  EXPECT_EQ(fixture.node().mask, 1u);
  // Children 1 and 2 lost their bricks in increasing order: 5 heads the list, then 4.
  EXPECT_EQ(free_list(fixture.destination), (std::vector<std::uint32_t>{5, 4}));

  // Next run: eight bricks needed; the free list gives 5 then 4, then the vector grows (capacity 8 -> 16).
  SourceRefs all_bricks;
  all_bricks.fill(NodeRef{&source.tree, source.index, 0, 0, 0});
  BrickSource dense(~0ull, [] {
    BrickVoxels v;
    v.fill(kSolid);
    v[0] = 0x80000001u;
    return v;
  }());
  all_bricks[1] = NodeRef{&dense.tree, dense.index, 0, 0, 0};
  ASSERT_EQ(fixture.destination.capacity(), 8u);
  downscale_brick_level(fixture.ref(), all_bricks);
  // In each source only cell 0 is a brick, so the children that need one are 0 (in place), then the first child
  // of every other source: 2, 8, 10, 32, 34, 40 and 42.
  struct Expected {
    unsigned child;
    std::uint32_t index;
  };
  for (const Expected x : {Expected{0, brick0}, Expected{2, 5}, Expected{8, 4}, Expected{10, 6}, Expected{32, 7},
                           Expected{34, 8}, Expected{40, 9}, Expected{42, 10}}) {
    ASSERT_TRUE(fixture.node().has_child(x.child)) << x.child;
    EXPECT_EQ(fixture.l0.index + fixture.node().entries[x.child], x.index) << x.child;
  }
  EXPECT_EQ(std::popcount(fixture.node().mask), 8);
  EXPECT_EQ(fixture.destination.free_head(), brick::NO_NODE);
  EXPECT_EQ(fixture.destination.node_count(), 11u);
  EXPECT_EQ(fixture.destination.capacity(), 16u);
  EXPECT_EQ(brick::find_fault(fixture.destination), std::nullopt);
}

TEST(DownscaleBricks, ParentAndChildFieldsDoNotMatter) {
  BrickVoxels voxels;
  for (unsigned k = 0; k < 64; ++k) voxels[k] = (k % 3 == 0) ? kSolid + k : k;
  std::uint64_t mask = 0;
  for (unsigned k = 0; k < 64; ++k) mask |= std::uint64_t{voxels[k] >> 31} << k;
  BrickSource source(mask, voxels);
  BrickLevelFixture a, b;
  SourceRefs refs = uniform_refs(kSolid);
  refs[3] = NodeRef{&source.tree, source.index, 0, 0, 0};
  downscale_brick_level(a.ref(), refs);
  for (NodeRef& r : refs) {
    r.parent = 0xDEADBEEF;
    r.child = 77;
  }
  DestinationRef odd = b.ref();
  odd.child = 5;  // read by nobody at this level
  downscale_brick_level(odd, refs);
  EXPECT_EQ(a.destination, b.destination);
}

// --- Node level -------------------------------------------------------------------------------------------------

TEST(DownscaleNode, UniformSourcesSettleCellsAndFreeTheirWholeSubtrees) {
  BrickTree destination = one_brick_under(0);
  ASSERT_EQ(destination.node_count(), 4u);

  downscale_node(DestinationRef{&destination, 1, 0, 0, 1}, uniform_refs(kShaded));
  EXPECT_EQ(destination.node(1).mask, 0u);
  for (std::uint32_t e : destination.node(1).entries) EXPECT_EQ(e, kShaded);  // copied, bit 31 or not
  // The brick first, then its level-0 node, which heads the list.
  EXPECT_EQ(free_list(destination), (std::vector<std::uint32_t>{2, 3}));
}

}  // namespace
}  // namespace voxel::downscale
