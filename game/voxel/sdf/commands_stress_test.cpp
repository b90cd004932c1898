// Terrain edits on several chunks at once from the worker pool: commands of one edit write different trees in
// parallel, share one brush object and one texture table, and edits of one tree keep their submission order.
#include <random>

#include <gtest/gtest.h>

#include "game/voxel/sdf/commands.h"
#include "game/voxel/testing/trees.h"
#include "game/world/material/placeable.h"

namespace voxel::sdf {
namespace {

using brick::BrickTree;

// Each edit is applied twice, as commands on the pool and directly to `expected` on this thread,
// so a lost or reordered edit shows up as a differing tree.
TEST(SamplingStress, ParallelEditsMatchSequentialOnes) {
  const kestrine::Context context = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(context);
  pool.start(4);

  const CarveShape destroy_shape{glm::vec3(16.0f), shape::Sphere{16.0f}};
  const PlaceShape place_shape{shape::Offset<shape::Sphere>{glm::vec3(6.0f), shape::Sphere{6.0f}}};
  const kestrine::Object destroy = context.allocate<SdfImage3d<CarveShape>>(glm::ivec3(34), "Sphere volume");
  const kestrine::Object place = context.allocate<SdfImage3d<PlaceShape>>(glm::ivec3(14), "Sphere volume");
  {
    // The shapes are submitted ahead of every edit, because a sampling command that reads an unset
    // image stops the process.
    kestrine::CommandBuffer buffer("Generate sphere volume");
    set_sdf(buffer, destroy.view<SdfImage3d<CarveShape>>(), destroy_shape);
    set_sdf(buffer, place.view<SdfImage3d<PlaceShape>>(), place_shape);
    context.submit(std::move(buffer));
  }
  const world::material::SharedTextureTable textures = world::material::build_texture_table();
  const world::material::PlacedMaterial m = world::material::placed_material(6);
  const SdfFillMaterial placed{m.colour, m.word, 0u, m.substance};

  // Two by two chunks of solid rock (material 1) below y = 40, air above.
  const BrickTree rock = testkit::tree_with_cells(
      [](unsigned a) { return (a >> 2 & 3) == 0 ? 0x05001468u : 0u; }, 0,
      [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0u; });
  std::vector<kestrine::Object> chunks;
  // The direct copies start from the same rock that the load commands below write into the chunks.
  std::vector<BrickTree> expected(4, rock);
  for (int c = 0; c < 4; ++c) {
    chunks.push_back(context.allocate<BrickTree>(brick::REGION_EXTENTS, "Chunk"));
    kestrine::CommandBuffer buffer("Load chunk");
    const TreeView view = chunks.back().view<BrickTree>();
    // Loading replaces the complete tree, so the declared box has to cover all of it.
    auto write = kestrine::ViewDescriptor<BrickTree>::write(view, whole_tree(view));
    buffer.record("Load", {write}, [view, rock](kestrine::CommandContext ctx) { *ctx.view_mut(view) = rock; });
    context.submit(std::move(buffer));
  }

  // The fixed seed gives every run the same sequence of edits.
  std::mt19937 rng(3);
  // Corners between 200 and 290 put many brushes across the seam at 256: a carve at x = 250 covers
  // 250 to 282 and so changes chunks on both sides. Heights of 30 to 60 keep the brushes near the
  // rock surface at y = 40.
  std::uniform_int_distribution<int> coordinate(200, 290);
  std::uniform_int_distribution<int> height(30, 60);
  for (int edit = 0; edit < 24; ++edit) {
    // Two carves are followed by one placement, which makes 16 carves and 8 placements in 24
    // edits.
    const bool destroying = edit % 3 != 2;
    const glm::ivec3 corner(coordinate(rng), height(rng), coordinate(rng));
    kestrine::CommandBuffer buffer("Terrain destruction command buffer");
    for (int c = 0; c < 4; ++c) {
      // Bit 0 of `c` selects the chunk along x and bit 1 along z. Subtracting the corner gives the
      // tree's position in brush space: with corner x = 250, chunk 1 starts at 256 - 250 = 6,
      // while chunk 0 starts at -250 and meets the brush at its voxel 250.
      const glm::ivec3 origin = glm::ivec3((c & 1) * 256, 0, (c >> 1) * 256) - corner;
      const TreeView view = chunks[c].view<BrickTree>();
      if (destroying) {
        copy_brick_reader(buffer, destroy.view<SdfImage3d<CarveShape>>(), view, origin, textures);
        build_from_sdf(expected[c], destroy_shape, origin, CarveRule{textures.get()});
      } else {
        copy_brick_reader(buffer, place.view<SdfImage3d<PlaceShape>>(), view, origin, placed, 0u);
        build_from_sdf(expected[c], place_shape, origin, PlaceRule{placed, 0u});
      }
    }
    context.submit(std::move(buffer));
  }

  kestrine::CommandBuffer read("Read back");
  std::vector<kestrine::Mapping<BrickTree>> mappings;
  for (const kestrine::Object& chunk : chunks) {
    mappings.push_back(read.map_format(kestrine::ViewDescriptor<BrickTree>::read(chunk.view<BrickTree>())));
  }
  context.submit(std::move(read));
  for (int c = 0; c < 4; ++c) {
    const kestrine::Ref<BrickTree> tree = context.wait_mapping(mappings[c]);
    EXPECT_EQ(*tree, expected[c]) << "chunk " << c;
    // Without this check the comparison above would also pass if no edit had reached the chunk.
    EXPECT_NE(*tree, rock) << "chunk " << c;
  }
}

}  // namespace
}  // namespace voxel::sdf
