/*
 * Checks the compressed form from single node records up to shared handles. The first tests build
 * small trees by hand and compare the stream with exact positions, through a sink that keeps the
 * records or by decompressing a cell. Later ones cover the mapping from boxes to cells and back,
 * and updates made while a snapshot is held. Sharing is checked by buffer address or reference
 * count, equality by content, and the tests keep the two apart on purpose.
 */
#include "game/voxel/compression_as/compress.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/testing/trees.h"
#include "game/zstd_context/zstd_context.h"

namespace voxel::compression_as {
namespace {

using brick::BrickCursor;
using brick::BrickNode;
using brick::BrickTree;
using brick::BrickVoxels;
using world::IAxisAlignedBoundingBox;

// Keeps the records uncompressed so that a test can look at each one. It has to raise `count`
// itself, because `write_compressed` derives every position from it.
struct RecordingSink final : NodeSink {
  std::vector<BrickNode> records;
  void append(const BrickNode& node) override {
    records.push_back(node);
    ++count;
  }
};

BrickVoxels brick_of(std::uint32_t first, std::uint32_t rest) {
  BrickVoxels voxels;
  voxels.fill(rest);
  voxels[0] = first;
  return voxels;
}

std::vector<BrickNode> decoded_records(const Sparse& sparse) {
  // The stored node count gives the expected size: 3 nodes are 792 bytes.
  auto bytes = zstd_context::decompress_frame(sparse.bytes(), std::size_t{sparse.nodes} * NODE_BYTES);
  EXPECT_TRUE(bytes);
  std::vector<BrickNode> records(bytes->size() / NODE_BYTES);
  std::memcpy(static_cast<void*>(records.data()), bytes->data(), bytes->size());
  return records;
}

// The bricks are set in the order 5, 0, so the test fails if the stream follows the order of
// storage instead of the cell index.
TEST(WriteCompressed, LevelZeroNodeWithTwoBricks) {
  BrickTree tree;
  const BrickCursor top = tree.split_cell(brick::ROOT_CURSOR, 0);
  const BrickCursor node = tree.split_cell(top, 3);
  tree.set_brick(node, 5, brick_of(1, 2));
  tree.set_brick(node, 0, brick_of(0x8000'0001u, 7));  // taken later, stored at a higher index
  RecordingSink sink;
  EXPECT_EQ(write_compressed(tree, node, sink), 2u);
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(sink.records[0], tree.node(tree.child_cursor(node, 0).index));
  EXPECT_EQ(sink.records[1], tree.node(tree.child_cursor(node, 5).index));
  // Starting from the tree's node also checks that the mask and the 62 other entries pass through
  // unchanged.
  BrickNode expected = tree.node(node.index);
  // Brick 0 is at position 0 and brick 5 at position 1, with the node at 2: the differences are -2
  // and -1 modulo 2^32.
  expected.entries[0] = 0xFFFF'FFFE;
  expected.entries[5] = 0xFFFF'FFFF;
  EXPECT_EQ(sink.records[2], expected);
  EXPECT_EQ(sink.records[0].mask, 1u) << "brick masks are written as they stand";
}

// A single chain gives the brick position 0, its parent 1 and the top node 2. Each child stands
// right before its parent, so both entries are -1.
TEST(WriteCompressed, ThreeLevelsInPostOrder) {
  BrickTree tree;
  const BrickCursor top = tree.split_cell(brick::ROOT_CURSOR, 9);
  const BrickCursor node = tree.split_cell(top, 17);
  tree.set_brick(node, 40, brick_of(3, 4));
  RecordingSink sink;
  EXPECT_EQ(write_compressed(tree, tree.child_cursor(brick::ROOT_CURSOR, 9), sink), 2u);
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(sink.records[1].entries[40], 0xFFFF'FFFFu);
  EXPECT_EQ(sink.records[2].entries[17], 0xFFFF'FFFFu);
  EXPECT_EQ(sink.records[2].mask, std::uint64_t{1} << 17);
}

TEST(CompressCell, UniformAndChildlessAndIdenticalCells) {
  BrickTree tree;
  tree.node(0).entries[1] = 0x1234;
  tree.split_cell(brick::ROOT_CURSOR, 2);  // a top node without children
  for (unsigned cell : {10u, 50u}) {       // the same subtree in two places
    const BrickCursor node = tree.split_cell(tree.split_cell(brick::ROOT_CURSOR, cell), 7);
    tree.set_brick(node, 3, brick_of(9, 8));
  }
  // Cell 1 has an entry but no child, so the word comes back without a stream.
  EXPECT_EQ(compress_cell(tree, 1, 0), CompressedAsVolume(Homogenous{0x1234}));
  const auto childless = std::get<Sparse>(compress_cell(tree, 2, 0));
  EXPECT_EQ(childless.nodes, 1u);
  // A child with an empty mask is still a subtree: it gives one record, not a `Homogenous` cell.
  EXPECT_EQ(decoded_records(childless), std::vector<BrickNode>{BrickNode{}});
  const auto a = std::get<Sparse>(compress_cell(tree, 10, 0));
  const auto b = std::get<Sparse>(compress_cell(tree, 50, 0));
  EXPECT_EQ(a.nodes, 3u);
  // Compares the compressed bytes, not the pointers. They match only because entries are relative:
  // tree indices in the stream would differ between cells 10 and 50.
  EXPECT_EQ(*a.buffer, *b.buffer);
}

TEST(ChangedCells, BoxesSelectTheCellsTheyOverlap) {
  struct Case {
    std::vector<IAxisAlignedBoundingBox> changes;
    std::uint64_t cells;
  };
  // The upper corner is exclusive: max 64 stays in cell 0, while 65 reaches cell 1. Parts outside
  // 0 to 256 are cut off, and a box flat on y selects nothing. In the case with two boxes, the
  // first lies in cell 3 + 4 * 3 + 16 * 3 = 63 and the second reaches cell 0 with its last voxel
  // on x.
  const Case cases[] = {
      {{}, 0},
      {{{{0, 0, 0}, {64, 1, 1}}}, 1},
      {{{{0, 0, 0}, {65, 1, 1}}}, 0b11},
      {{{{-10, -10, -10}, {1000, 1000, 1000}}}, ~std::uint64_t{0}},
      {{{{0, 5, 0}, {256, 5, 256}}}, 0},
      {{{{64, 64, 0}, {128, 128, 64}}}, std::uint64_t{1} << 5},
      {{{{255, 255, 255}, {256, 256, 256}}, {{-5, 0, 0}, {1, 1, 1}}}, (std::uint64_t{1} << 63) | 1},
      {{{{256, 0, 0}, {300, 10, 10}}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(changed_cells(c.changes), c.cells);
}

TEST(CreateCompressed, FreshValueMatchesAFreshTree) {
  for (glm::uvec3 extents : {glm::uvec3(256, 256, 256), glm::uvec3(0, 0, 0)}) {
    const CompressedBrickTree value = create_compressed(extents);
    EXPECT_EQ(value.inner().mask, ~std::uint64_t{0});
    EXPECT_EQ(value.inner().extents, extents);
    for (const auto& cell : value.inner().contents) EXPECT_EQ(cell, CompressedAsVolume(Homogenous{0}));
    // The direct construction must equal what the full walk over an empty tree gives.
    EXPECT_EQ(value, compress_tree(BrickTree(), extents, 0));
  }
  // The death test runs the call in a child process, so the stop does not end the test run.
  EXPECT_DEATH(create_compressed({257, 1, 1}), "Extents out-of-range\\.");
}

TEST(UpdateCompressed, RecompressesTouchedCellsAndLeavesSnapshotsAlone) {
  BrickTree tree = testkit::random_tree(5, 40);
  CompressedBrickTree value = compress_tree(tree, {256, 256, 256}, 0);
  const CompressedBrickTree snapshot = value;

  // No changes: nothing is recompressed, but the value no longer shares its inner value.
  update_compressed(tree, value, {}, 0);
  EXPECT_FALSE(value.shares_with(snapshot));
  EXPECT_EQ(value, snapshot);

  // Pick a cell with a subtree, collapse it to a uniform entry, and touch it and one unchanged sparse cell.
  unsigned sparse_cells[2];
  unsigned found = 0;
  for (unsigned i = 0; i < 64 && found < 2; ++i) {
    if (tree.node(0).has_child(i)) sparse_cells[found++] = i;
  }
  ASSERT_EQ(found, 2u);
  const unsigned collapsed = sparse_cells[0], untouched_change = sparse_cells[1];
  // The subtree is freed first, while the root still describes it: `child_index` reads the root
  // node, whose mask and entry change next.
  tree.free_subtree(BrickTree::child_index(tree.node(0), 0, collapsed), 2);
  tree.node(0).mask &= ~(std::uint64_t{1} << collapsed);
  tree.node(0).entries[collapsed] = 0xABCD;
  // A one-voxel box just inside the cell's low corner, so no neighbour is touched. Cell 5 gives
  // (65, 65, 1) to (66, 66, 2).
  auto cell_box = [](unsigned i) {
    const glm::ivec3 low(i % 4 * 64, i / 4 % 4 * 64, i / 16 * 64);
    return IAxisAlignedBoundingBox(low + 1, low + 2);
  };
  const IAxisAlignedBoundingBox changes[] = {cell_box(collapsed), cell_box(untouched_change)};
  const SharedBytes old_buffer = std::get<Sparse>(snapshot.inner().contents[untouched_change]).buffer;
  update_compressed(tree, value, changes, 0);

  EXPECT_EQ(value.inner().contents[collapsed], CompressedAsVolume(Homogenous{0xABCD}));
  const auto& recompressed = std::get<Sparse>(value.inner().contents[untouched_change]);
  EXPECT_NE(recompressed.buffer, old_buffer) << "a touched cell gets a new buffer";
  // The subtree did not change, so the new buffer must hold equal content.
  EXPECT_EQ(recompressed, std::get<Sparse>(snapshot.inner().contents[untouched_change]));
  // The snapshot kept everything; untouched cells still share their buffers with it.
  EXPECT_TRUE(std::holds_alternative<Sparse>(snapshot.inner().contents[collapsed]));
  for (unsigned i = 0; i < 64; ++i) {
    if (i == collapsed || i == untouched_change) continue;
    const auto* a = std::get_if<Sparse>(&value.inner().contents[i]);
    const auto* b = std::get_if<Sparse>(&snapshot.inner().contents[i]);
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a != nullptr) {
      // Compares addresses: equal content in a new buffer would mean that an untouched cell was
      // recompressed.
      EXPECT_EQ(a->buffer, b->buffer) << "cell " << i;
    }
  }
  EXPECT_EQ(value.inner().mask, ~std::uint64_t{0});
}

TEST(CompressedBrickTree, CopyOnWriteKeepsOtherHolders) {
  CompressedBrickTreeInner inner;
  inner.contents[3] = Sparse{make_shared_bytes({1, 2, 3}), 1};
  inner.mask = 0b1000;
  inner.extents = {256, 256, 256};
  CompressedBrickTree owner(inner);
  const CompressedBrickTree other = owner;
  EXPECT_TRUE(owner.shares_with(other));

  CompressedBrickTreeInner& changed = owner.make_mut();
  changed.contents[4] = Homogenous{7};
  changed.mask |= 0b10000;
  changed.extents.x = 5;
  EXPECT_EQ(other.inner(), inner);
  // The detached copy duplicates the cell array but only takes another reference to the compressed
  // bytes.
  EXPECT_EQ(std::get<Sparse>(owner.inner().contents[3]).buffer, std::get<Sparse>(other.inner().contents[3]).buffer);

  // A sole owner changes in place.
  const CompressedBrickTreeInner* before = &owner.inner();
  // The earlier `make_mut` already separated `owner` from `other`, so no copy is due and the
  // address must stay.
  owner.make_mut().mask = 0;
  EXPECT_EQ(&owner.inner(), before);

  // Moved-from and default handles carry nothing.
  CompressedBrickTree moved = std::move(owner);
  EXPECT_EQ(owner.inner(), CompressedBrickTreeInner{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.inner().mask, 0u);

  // Assigning over a handle lets its old value go at once, and the source carries nothing afterwards.
  const SharedBytes buffer = make_shared_bytes({4, 5, 6});
  CompressedBrickTreeInner held;
  held.contents[0] = Sparse{buffer, 1};
  CompressedBrickTree target{std::move(held)};
  CompressedBrickTree source{inner};
  // One reference is the local `buffer`, the other is in `target`; `held` gave its own away in the
  // move.
  ASSERT_EQ(buffer.use_count(), 2);
  target = std::move(source);
  // A move assignment that merely swapped the handles would leave the count at 2 until `source`
  // went away.
  EXPECT_EQ(buffer.use_count(), 1);
  EXPECT_EQ(source.inner(), CompressedBrickTreeInner{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.inner(), inner);
}

TEST(MaskBox, SpansTheCarriedCells) {
  struct Case {
    std::uint64_t mask;
    glm::ivec3 min, max;
  };
  // In the last case cell 2 is (2, 0, 0) and cell 16 is (0, 0, 1). The box spans both, and so also
  // covers cells that the mask does not carry.
  const Case cases[] = {
      {0, {2048, 2048, 2048}, {2048, 2048, 2048}},
      {1 | (std::uint64_t{1} << 63), {0, 0, 0}, {256, 256, 256}},
      {std::uint64_t{1} << 5, {64, 64, 0}, {128, 128, 64}},
      {(std::uint64_t{1} << 2) | (std::uint64_t{1} << 16), {0, 0, 0}, {192, 64, 128}},
  };
  for (const Case& c : cases) {
    const auto box = mask_box(c.mask);
    EXPECT_EQ(box.min, c.min);
    EXPECT_EQ(box.max, c.max);
  }
  EXPECT_TRUE(mask_box(0).is_empty());
}

}  // namespace
}  // namespace voxel::compression_as
