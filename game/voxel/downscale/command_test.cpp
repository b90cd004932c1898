/*
 * Checks that a recorded downscale leaves the same tree in its destination object as a direct call
 * of downscale_root, and that two kinds of misuse stop the process. Objects are filled through
 * region and results fetched through read_back. Nothing waits in between, so submission order
 * alone must put fills before the downscale and the downscale before the read.
 */
#include "game/voxel/downscale/command.h"

#include <gtest/gtest.h>

#include "game/voxel/testing/trees.h"
#include "kestrine/test_support.h"

namespace voxel::downscale {
namespace {

using brick::BrickTree;

kestrine::Object region(const kestrine::Context& context, const BrickTree& contents, std::string label) {
  kestrine::Object object = context.allocate<BrickTree>(brick::REGION_EXTENTS, std::move(label));
  kestrine::CommandBuffer buffer("Fill");
  const TreeView view = object.view<BrickTree>();
  auto write = kestrine::ViewDescriptor<BrickTree>::write(view, world::IAxisAlignedBoundingBox(glm::ivec3(0), glm::ivec3(256)));
  // The lambda copies contents, which may be a temporary such as pattern(3). region does not wait
  // for the fill to run, so work on the object must be submitted after it.
  buffer.record("Fill", {write}, [view, contents](kestrine::CommandContext c) { *c.view_mut(view) = contents; });
  context.submit(std::move(buffer));
  return object;
}

BrickTree read_back(const kestrine::Context& context, const kestrine::Object& object) {
  kestrine::CommandBuffer buffer;
  auto mapping = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(object.view<BrickTree>()));
  context.submit(std::move(buffer));
  return *context.wait_mapping(mapping);
}

// Uniform root cells of a few words, and two root cells of mixed content.
BrickTree pattern(std::uint32_t seed) {
  static constexpr std::uint32_t kWords[] = {0u, 0x85000000u, 0x05000123u, 0x07000456u};
  // The two bits never coincide: their positions differ by 6 * seed + 3, which is odd. Seed 1
  // picks cells 1 and 10.
  const std::uint64_t detailed = (std::uint64_t{1} << (seed % 64)) | (std::uint64_t{1} << ((seed * 7 + 3) % 64));
  // As 5a % 4 equals a % 4, neighbours in x get different words. No coarse root cell thus finds
  // eight equal source cells, and each one with a source goes through downscale_node.
  return testkit::tree_with_cells([seed](unsigned a) { return kWords[(a * 5 + seed) % 4]; }, detailed,
                                  [seed](std::uint32_t x, std::uint32_t y, std::uint32_t z) -> std::uint32_t {
                                    if (((x >> 3) + (y >> 2) + seed) % 3 == 0) return 0x05000123u;
                                    // In an aligned 2 x 2 x 2 block the first voxel is empty and
                                    // its x neighbour present, so the coarse voxel must come from
                                    // the second candidate.
                                    return ((x ^ y ^ z) & 1) ? 0x80000F00u + seed : 0u;
                                  });
}

TEST(DownscaleCommand, NoReadersLeaveTheDestinationUnchanged) {
  const kestrine::Context context = kestrine::Context::create();
  const BrickTree contents = pattern(1);
  const kestrine::Object destination = region(context, contents, "Region bricktree");
  kestrine::CommandBuffer buffer("Update dirty region buffer");
  record_downscale(buffer, Readers{}, brick_tree_format_of(destination));
  context.submit(std::move(buffer));
  EXPECT_EQ(read_back(context, destination), contents);
}

TEST(DownscaleCommand, RunsLikeThePureFunction) {
  const kestrine::Context context = kestrine::Context::create();
  std::array<BrickTree, 8> trees;
  std::array<const BrickTree*, 8> sources{};
  Readers readers;
  std::vector<kestrine::Object> objects;
  for (std::uint32_t s = 0; s < 8; ++s) {
    // Coarse root cells 34, 35, 38, 39, 50, 51, 54 and 55 belong to source 5 and must keep what
    // before held.
    if (s == 5) continue;  // one finer region missing
    trees[s] = pattern(s + 2);
    sources[s] = &trees[s];
    objects.push_back(region(context, trees[s], "Region bricktree"));
    readers[s] = brick_tree_format_of(objects.back());
  }
  const BrickTree before = pattern(11);
  const kestrine::Object destination = region(context, before, "Region bricktree");
  kestrine::CommandBuffer buffer("Update dirty region buffer");
  record_downscale(buffer, readers, brick_tree_format_of(destination));
  context.submit(std::move(buffer));

  BrickTree expected = before;
  downscale_root(expected, sources);
  EXPECT_EQ(read_back(context, destination), expected);
  EXPECT_NE(expected, before);
}

TEST(DownscaleCommandDeathTest, ReaderWithoutItsDescriptorStops) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object source = region(context, pattern(3), "Region bricktree");
  const kestrine::Object destination = region(context, BrickTree(), "Region bricktree");
  // Built by hand instead of through record_downscale, so that a reader can be set while the last
  // member stays empty.
  DownscaleCommand command{brick_tree_format_of(destination), {}, {}};
  command.readers[2] = brick_tree_format_of(source);
  kestrine::CommandBuffer buffer("Update dirty region buffer");
  record_downscale_command(buffer, std::move(command));
  // Submitting has to succeed: the stop is expected only when run_ready executes the command.
  context.submit(std::move(buffer));
  EXPECT_DEATH(kestrine::testing::run_ready(context), "Descriptor not supplied with reader\\.");
}

TEST(DownscaleCommandDeathTest, ObjectWithoutABrickTree) {
  const kestrine::Context context = kestrine::Context::create();
  // The expected message quotes this label, so the two must change together.
  const kestrine::Object grid = context.allocate<kestrine::testing::Grid>(4, "Sphere volume");
  EXPECT_DEATH(brick_tree_format_of(grid),
               "Derived format game::voxel::brick::BrickTree of object 'Sphere volume' did not exist");
}

}  // namespace
}  // namespace voxel::downscale
