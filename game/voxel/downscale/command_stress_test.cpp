// Several coarse regions downscaled at once on the worker pool from shared finer regions, while the finer regions
// are edited in between: every downscale sees exactly the sources submitted before it.
#include <gtest/gtest.h>

#include "game/voxel/downscale/command.h"
#include "game/voxel/testing/trees.h"

namespace voxel::downscale {
namespace {

using brick::BrickTree;

// Each non-empty word carries the seed, so trees of different seeds differ and a downscale that
// read a stale or swapped source ends in a mismatch.
BrickTree pattern(std::uint32_t seed) {
  return testkit::tree_with_cells(
      [seed](unsigned a) { return (a + seed) % 3 == 0 ? 0x85000000u + seed : 0u; },
      std::uint64_t{1} << (seed * 11 % 64), [seed](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return ((x + y * 3 + z * 5 + seed) % 7) < 3 ? 0x80000100u + seed : 0u;
      });
}

// Takes the tree by value and moves it into the recorded command, which may run after the caller
// has changed its own copy. The write covers the whole 256-voxel region because the tree is
// replaced outright.
void write_tree(kestrine::CommandBuffer& buffer, const TreeView& view, BrickTree contents) {
  auto write = kestrine::ViewDescriptor<BrickTree>::write(
      view, world::IAxisAlignedBoundingBox(glm::ivec3(0), glm::ivec3(256)));
  buffer.record("Fill", {write}, [view, contents = std::move(contents)](kestrine::CommandContext c) {
    *c.view_mut(view) = contents;
  });
}

TEST(DownscaleStress, ParallelDownscalesSeeTheirOwnSources) {
  const kestrine::Context context = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(context);
  pool.start(4);

  std::vector<kestrine::Object> fine;
  std::array<BrickTree, 8> current;
  for (std::uint32_t s = 0; s < 8; ++s) {
    fine.push_back(context.allocate<BrickTree>(brick::REGION_EXTENTS, "Region bricktree"));
    current[s] = pattern(s);
    kestrine::CommandBuffer buffer("Fill");
    write_tree(buffer, fine.back().view<BrickTree>(), current[s]);
    context.submit(std::move(buffer));
  }

  std::vector<kestrine::Object> coarse;
  std::vector<BrickTree> expected;
  for (std::uint32_t round = 0; round < 6; ++round) {
    // Three coarse regions read the same finer ones at once.
    for (int copy = 0; copy < 3; ++copy) {
      coarse.push_back(context.allocate<BrickTree>(brick::REGION_EXTENTS, "Region bricktree"));
      kestrine::CommandBuffer buffer("Update dirty region buffer");
      Readers readers;
      std::array<const BrickTree*, 8> sources{};
      for (std::uint32_t s = 0; s < 8; ++s) {
        // Leaves out two of the eight: round 0, copy 1 skips s = 3 and 7. The coarse root cells
        // they cover then keep what a new region holds.
        if ((s + round + copy) % 4 == 0) continue;
        readers[s] = brick_tree_format_of(fine[s]);
        sources[s] = &current[s];
      }
      record_downscale(buffer, readers, brick_tree_format_of(coarse.back()));
      context.submit(std::move(buffer));
      // Computed at once from current, before this round's edit, so it freezes the sources as
      // submitted so far. It also takes a newly allocated region to equal a default BrickTree.
      BrickTree reference;
      downscale_root(reference, sources);
      expected.push_back(std::move(reference));
    }
    // Then one finer region changes.
    const std::uint32_t s = round % 8;
    // Rounds 0 to 5 edit regions 0 to 5. The last edit has no downscale after it and can only show
    // by leaking into an earlier one.
    current[s] = pattern(100 + round);
    kestrine::CommandBuffer buffer("Fill");
    write_tree(buffer, fine[s].view<BrickTree>(), current[s]);
    context.submit(std::move(buffer));
  }

  kestrine::CommandBuffer read("Read back");
  std::vector<kestrine::Mapping<BrickTree>> mappings;
  for (const kestrine::Object& region : coarse) {
    mappings.push_back(read.map_format(kestrine::ViewDescriptor<BrickTree>::read(region.view<BrickTree>())));
  }
  context.submit(std::move(read));
  for (std::size_t i = 0; i < coarse.size(); ++i) {
    const kestrine::Ref<BrickTree> tree = context.wait_mapping(mappings[i]);
    // Both vectors grow in step, so i = 3 * round + copy: a failure at 7 is round 2, copy 1.
    EXPECT_EQ(*tree, expected[i]) << i;
  }
}

}  // namespace
}  // namespace voxel::downscale
