// Copies and edits of a handful of trees, submitted in many buffers and run by several workers, must end exactly as
// the same operations applied one after another.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "game/voxel/brick/copy.h"
#include "kestrine/kestrine.h"

namespace voxel::brick {
namespace {

using kestrine::CommandBuffer;
using kestrine::ViewDescriptor;

// Splits the seed into base-64 digits, lowest first, as a path of cells: 4097 gives a = 1, b = 0,
// c = 1. Nodes already on the path are reused and missing ones are split off, so a tree can be
// stamped repeatedly.
void stamp(BrickTree& tree, std::uint32_t seed) {
  const unsigned a = seed % 64, b = (seed / 64) % 64, c = (seed / 4096) % 64;
  const BrickCursor l1 = tree.node(0).has_child(a) ? tree.child_cursor(ROOT_CURSOR, a) : tree.split_cell(ROOT_CURSOR, a);
  const BrickCursor l0 = tree.node(l1.index).has_child(b) ? tree.child_cursor(l1, b) : tree.split_cell(l1, b);
  BrickVoxels v{};
  // Voxel 0 always meets the condition; a seed divisible by 5 makes all 64 voxels equal.
  for (unsigned k = 0; k < 64; ++k) v[k] = (k * seed) % 5 == 0 ? 0x8000'0000u | seed : k;
  if (seed % 7 == 0) v = {};  // empties the brick again, freeing its node
  tree.set_brick(l0, c, v);
  // The lower node goes first, so l1 is handled with whatever collapsing l0 has changed.
  tree.collapse_node(l0);
  tree.collapse_node(l1);
}

TEST(CopyBrickTreeStress, ManyCopiesAndEditsMatchTheirSequentialOrder) {
  constexpr int kTrees = 6;
  constexpr int kBuffers = 60;
  constexpr int kCommandsPerBuffer = 8;

  const kestrine::Context context = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(context);
  pool.start(4);

  std::vector<kestrine::Object> objects;
  std::vector<BrickTree> expected(kTrees);
  for (int i = 0; i < kTrees; ++i) objects.push_back(context.allocate<BrickTree>(REGION_EXTENTS));

  std::mt19937 rng(11);
  for (int b = 0; b < kBuffers; ++b) {
    CommandBuffer buffer("Stress command buffer");
    for (int c = 0; c < kCommandsPerBuffer; ++c) {
      const int to = static_cast<int>(rng() % kTrees);
      if (rng() % 3 == 0) {
        // The offset is 1 to 5, so no tree is copied onto itself: to = 4 and a remainder of 3 give
        // (4 + 1 + 3) % 6 = 2.
        const int from = (to + 1 + static_cast<int>(rng() % (kTrees - 1))) % kTrees;
        copy_brick_tree(buffer, objects[from].view<BrickTree>(), objects[to].view<BrickTree>());
        // The model changes at recording time, so it follows recording order however the workers
        // interleave.
        expected[to].copy_from(expected[from]);
      } else {
        // 262144 is 64 * 64 * 64, so each of the three digits in stamp spans 0 to 63.
        const std::uint32_t seed = rng() % 262144;
        const auto view = objects[to].view<BrickTree>();
        buffer.record("Stamp", {ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox({0, 0, 0}, {256, 256, 256}))},
                      [view, seed](kestrine::CommandContext ctx) { stamp(*ctx.view_mut(view), seed); });
        stamp(expected[to], seed);
      }
    }
    (void)context.submit(std::move(buffer));
  }

  for (int i = 0; i < kTrees; ++i) {
    CommandBuffer buffer("Read command buffer");
    kestrine::Mapping<BrickTree> mapping =
        buffer.map_format(ViewDescriptor<BrickTree>::read(objects[i].view<BrickTree>()));
    (void)context.submit(std::move(buffer));
    const kestrine::Ref<BrickTree> tree = context.wait_mapping(mapping);
    EXPECT_EQ(tree->nodes(), expected[i].nodes()) << "tree " << i;
    // Matching free heads hold the copies to the same node bookkeeping, beyond equal voxels.
    EXPECT_EQ(tree->free_head(), expected[i].free_head()) << "tree " << i;
    EXPECT_EQ(find_fault(*tree), std::nullopt);
  }
}

}  // namespace
}  // namespace voxel::brick
