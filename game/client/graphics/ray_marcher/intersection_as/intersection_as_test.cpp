#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "game/voxel/testing/trees.h"
#include "kestrine/kestrine.h"

namespace graphics::ray_marcher::intersection_as {
namespace {

using voxel::brick::BrickNode;
using voxel::brick::BrickTree;

constexpr std::uint32_t kSolid = 0x8000'0007u;
constexpr std::uint32_t kTagged = 0x4000'0007u;

// A tree holding a chain root -> level 1 -> level 0 -> brick down to cell 0 at each level, the brick's voxels given.
BrickTree chain_tree(const voxel::brick::BrickVoxels& brick) {
  std::vector<BrickNode> nodes(4);
  for (std::uint32_t level = 0; level < 3; ++level) {
    nodes[level].mask = 1;
    nodes[level].entries[0] = 1;  // the next node, relative
  }
  nodes[3].entries = brick;
  for (unsigned i = 0; i < 64; ++i) nodes[3].mask |= std::uint64_t{(brick[i] >> 31) & 1} << i;
  BrickTree tree;
  tree.replace_nodes(std::move(nodes), voxel::brick::NO_NODE);
  return tree;
}

IntersectionAs built(const BrickTree& tree) {
  IntersectionAs as;
  as.size = {256, 256, 256};
  as.rebuild(tree);
  return as;
}

std::vector<std::uint32_t> words_of(const IntersectionAs& as) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < as.word_count(); ++i) out.push_back(as.word(i));
  return out;
}

// What the shaders see at a voxel: walks the words from the root as the GPU does. Filled leaves give their word.
std::uint32_t lookup(const IntersectionAs& as, int x, int y, int z) {
  if (as.root == EMPTY_INTERSECTION_POINTER) return 0;
  std::uint32_t p = as.root;
  for (int level = 3; level >= 0; --level) {
    const std::uint64_t mask = as.word(p) | (std::uint64_t{as.word(p + 1)} << 32);
    if (mask == 0) return as.word(p + 2);
    const int shift = 2 * level;
    const unsigned i = ((x >> shift) & 3) + 4 * ((y >> shift) & 3) + 16 * ((z >> shift) & 3);
    if (((mask >> i) & 1) == 0) return 0;
    const std::uint32_t slot = p + 2 + static_cast<std::uint32_t>(std::popcount(mask & ((std::uint64_t{1} << i) - 1)));
    if (level == 0) return as.word(slot);
    EXPECT_GE(static_cast<std::int32_t>(as.word(slot)), -static_cast<std::int32_t>(p)) << "entry leaves the list";
    EXPECT_LT(static_cast<std::int32_t>(as.word(slot)), 0) << "children come before their parent";
    p += as.word(slot);
    EXPECT_EQ(p % 2, 0u) << "nodes start at even words";
  }
  return 0;
}

TEST(IntersectionAs, OneSolidVoxelPacksToTheWorkedExample) {
  voxel::brick::BrickVoxels brick{};
  brick[0] = kSolid;
  const IntersectionAs as = built(chain_tree(brick));
  const std::uint32_t up = 0xFFFF'FFFCu;
  EXPECT_EQ(words_of(as), (std::vector<std::uint32_t>{1, 0, kSolid, 0, 1, 0, up, 0, 1, 0, up, 0, 1, 0, up, 0}));
  EXPECT_EQ(as.words.size(), 8u);
  EXPECT_EQ(as.root, 12u);
  EXPECT_EQ(as.bounds.max, glm::ivec3(256));
}

TEST(IntersectionAs, BrickVoxelsArePresentFromBit30) {
  struct Case {
    std::uint32_t voxel;
    bool present;
  };
  for (const Case& c : {Case{0, false}, Case{0x3FFF'FFFFu, false}, Case{0x4000'0000u, true}, Case{kTagged, true},
                        Case{kSolid, true}}) {
    SCOPED_TRACE(c.voxel);
    voxel::brick::BrickVoxels brick{};
    brick[5] = c.voxel;
    const IntersectionAs as = built(chain_tree(brick));
    if (!c.present) {
      EXPECT_EQ(as.root, EMPTY_INTERSECTION_POINTER);
      EXPECT_TRUE(as.words.empty());
      continue;
    }
    // Inside a brick a tagged word is an ordinary present voxel of a level-0 node.
    EXPECT_EQ(as.word(0), 1u << 5);
    EXPECT_EQ(as.word(2), c.voxel);
    EXPECT_EQ(lookup(as, 1, 1, 0), c.voxel);
  }
}

TEST(IntersectionAs, UniformCellsBecomeFilledLeavesOrSolidChains) {
  struct Case {
    std::uint32_t voxel;
    std::uint8_t tree_level;  // of the node holding the uniform cell
    std::vector<std::size_t> node_units;  // units of each node written for the cell, in order
  };
  const std::vector<Case> cases = {
      {0x3FFF'FFFFu, 2, {}},
      {kTagged, 2, {2}},
      {kTagged, 0, {2}},
      {kSolid, 2, {33, 33, 33}},  // levels 0, 1 and 2 under the root
      {kSolid, 1, {33, 33}},
      {kSolid, 0, {33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.voxel << " under tree level " << int{c.tree_level});
    // A chain down to the node of the case's level, whose cell 63 holds the uniform word.
    std::vector<BrickNode> nodes(3 - c.tree_level);
    for (std::size_t n = 0; n + 1 < nodes.size(); ++n) {
      nodes[n].mask = 1;
      nodes[n].entries[0] = 1;
    }
    nodes.back().entries[63] = c.voxel;
    BrickTree tree;
    tree.replace_nodes(std::move(nodes), voxel::brick::NO_NODE);
    const IntersectionAs as = built(tree);
    if (c.node_units.empty()) {
      EXPECT_EQ(as.root, EMPTY_INTERSECTION_POINTER);
      continue;
    }
    std::size_t cell_units = 0;
    for (std::size_t units : c.node_units) cell_units += units;
    // Above the cell: one 2-unit node per level up to the root.
    EXPECT_EQ(as.words.size(), cell_units + 2 * (3 - c.tree_level));
    if (c.voxel & 0x8000'0000u) {
      EXPECT_EQ(as.word(0), 0xFFFF'FFFFu);
      EXPECT_EQ(as.word(1), 0xFFFF'FFFFu);
      EXPECT_EQ(as.word(65), c.voxel);
      if (c.node_units.size() > 1) {
        EXPECT_EQ(as.word(66 + 2), 0u - 66u);  // first entry of the node above
      }
    } else {
      EXPECT_EQ(words_of(as).at(0), 0u);
      EXPECT_EQ(words_of(as).at(1), 0u);
      EXPECT_EQ(as.word(2), c.voxel);
    }
    const int at = 3 * (4 << (2 * c.tree_level));  // the corner of cell 63 of the node
    EXPECT_EQ(lookup(as, at, at, at), c.voxel);
    EXPECT_EQ(lookup(as, 0, 0, 0), 0u);
  }
}

TEST(IntersectionAs, NodesArePaddedToEvenWords) {
  struct Case {
    unsigned present;
    std::size_t brick_units;
  };
  for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{64, 33}}) {
    SCOPED_TRACE(c.present);
    voxel::brick::BrickVoxels brick{};
    for (unsigned i = 0; i < c.present; ++i) brick[i] = kSolid + i;
    const IntersectionAs as = built(chain_tree(brick));
    EXPECT_EQ(as.words.size(), c.brick_units + 6);
    EXPECT_EQ(as.root, 2 * (c.brick_units + 4));
    for (unsigned i = 0; i < c.present; ++i) EXPECT_EQ(lookup(as, i % 4, (i / 4) % 4, i / 16), kSolid + i);
  }
}

TEST(IntersectionAs, TreesPackToWhatTheShadersFind) {
  const BrickTree trees[] = {voxel::testkit::terrain_chunk(), voxel::testkit::random_tree(7),
                             voxel::testkit::random_tree(8, 40)};
  for (const BrickTree& tree : trees) {
    IntersectionAs as = built(tree);
    ASSERT_NE(as.root, EMPTY_INTERSECTION_POINTER);
    const int root_children = std::popcount(as.word(as.root)) + std::popcount(as.word(as.root + 1));
    EXPECT_EQ(as.words.size(), as.root / 2 + 1 + (root_children + 1) / 2)
        << "the root is the last node";
    std::mt19937 random(3);
    for (int n = 0; n < 4000; ++n) {
      const int x = random() % 256, y = random() % 256, z = random() % 256;
      const std::uint32_t v = tree.voxel(x, y, z);
      ASSERT_EQ(lookup(as, x, y, z), v >= PRESENT_VOXEL ? v : 0u) << x << ", " << y << ", " << z;
    }
    // A second rebuild of the same tree gives the same words and root, and allocates within the old length.
    const std::vector<std::uint32_t> first = words_of(as);
    const std::uint32_t first_root = as.root;
    as.rebuild(tree);
    EXPECT_EQ(words_of(as), first);
    EXPECT_EQ(as.root, first_root);
  }
}

TEST(IntersectionAs, AChildIndexOutsideTheTreeIsEmpty) {
  voxel::brick::BrickVoxels brick{};
  brick[0] = kSolid;
  BrickTree tree = chain_tree(brick);
  tree.node(0).mask |= std::uint64_t{1} << 9;
  tree.node(0).entries[9] = 1000;  // forged: past the four nodes
  tree.node(1).mask |= std::uint64_t{1} << 2;
  tree.node(1).entries[2] = 0xFFFF'FFF0u;  // forged: before the first node
  tree.node(2).mask |= std::uint64_t{1} << 5;
  tree.node(2).entries[5] = 2;  // forged: node 4, one past the last
  logging::Capture capture;
  const IntersectionAs as = built(tree);
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("has 3 child indices outside its 4 nodes"));
  EXPECT_EQ(as.root, 12u);
  EXPECT_EQ(as.word(as.root), 1u);  // only the real child
  EXPECT_EQ(lookup(as, 0, 0, 0), kSolid);
}

TEST(IntersectionAs, ProviderRebuildsAfterWritesThatDeclareAChange) {
  kestrine::Context context = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(context);
  pool.start(1);
  const kestrine::Object object =
      context.allocate<BrickTree>(voxel::brick::REGION_EXTENTS, "Chunk", {intersection_as_provider()});
  auto read = [&] {
    kestrine::CommandBuffer buffer("Map command buffer");
    auto mapping = buffer.map_format(kestrine::ViewDescriptor<IntersectionAs>::read(object.view<IntersectionAs>()));
    context.submit(std::move(buffer));
    return *context.wait_mapping(mapping);
  };
  const IntersectionAs fresh = read();
  EXPECT_EQ(fresh.root, EMPTY_INTERSECTION_POINTER);
  EXPECT_TRUE(fresh.words.empty());
  EXPECT_EQ(fresh.size, glm::ivec3(256));

  voxel::brick::BrickVoxels brick{};
  brick[0] = kSolid;
  const BrickTree source = chain_tree(brick);
  kestrine::CommandBuffer buffer("Write command buffer");
  const auto view = object.view<BrickTree>();
  buffer.record("Write tree",
                {kestrine::ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox({0, 0, 0}, {4, 4, 4}))},
                [view, source](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(source); });
  context.submit(std::move(buffer));
  const IntersectionAs written = read();
  EXPECT_EQ(written.root, 12u);
  EXPECT_EQ(written.bounds.max, glm::ivec3(256));

  // A write that declares no change is taken at its word (this one empties the tree all the same, which only shows
  // that nothing was rebuilt): a tree fitted to its nodes keeps its structure.
  kestrine::CommandBuffer quiet("Unchanging write command buffer");
  quiet.record("Write nothing", {kestrine::ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox())},
               [view](kestrine::CommandContext ctx) { ctx.view_mut(view)->copy_from(BrickTree()); });
  context.submit(std::move(quiet));
  EXPECT_EQ(read().root, 12u);
}

}  // namespace
}  // namespace graphics::ray_marcher::intersection_as
