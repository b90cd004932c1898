/*
 * Checks the sampling commands against build_from_sdf called directly with the same shapes,
 * origins and rules. Brush objects are filled by their own submission first, then commands edit
 * one tree, and the result is read back through mappings. A derived format attached to that tree
 * collects the boxes its writes declare, which shows what other derived formats would be told. The
 * death test covers an image whose shape was never set.
 */
#include "game/voxel/sdf/commands.h"

#include <gtest/gtest.h>

#include "game/voxel/testing/trees.h"
#include "game/world/material/placeable.h"
#include "kestrine/test_support.h"

namespace voxel::sdf {
namespace {

using brick::BrickTree;

// Records every change a write of a tree declared, so that tests can see what derived formats are told.
struct SeenChanges {
  static constexpr std::string_view type_name = "voxel::sdf::SeenChanges";
  std::vector<world::IAxisAlignedBoundingBox> boxes;
};
class SeenChangesProvider final : public kestrine::TypedDerivedFormatProvider<BrickTree, SeenChanges> {
 protected:
  SeenChanges make(const glm::uvec3&) const override { return {}; }
  // Boxes are appended and never cleared, so the list keeps duplicates and the order of the writes
  // however many refreshes deliver them.
  void refresh(const BrickTree&, SeenChanges& derived,
               kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const override {
    for (const auto& box : changes) derived.boxes.push_back(box);
  }
};

const CarveShape kDestroyBrush{glm::vec3(16.0f), shape::Sphere{16.0f}};
const PlaceShape kPlaceBrush{shape::Offset<shape::Sphere>{glm::vec3(6.0f), shape::Sphere{6.0f}}};

// The shape is submitted before the object is returned, so edits submitted afterwards find it set.
template <class Shape>
kestrine::Object brush(const kestrine::Context& context, const Shape& shape, int extent) {
  kestrine::Object object = context.allocate<SdfImage3d<Shape>>(glm::ivec3(extent), "Sphere volume");
  kestrine::CommandBuffer buffer("Generate sphere volume");
  set_sdf(buffer, object.view<SdfImage3d<Shape>>(), shape);
  context.submit(std::move(buffer));
  return object;
}

TEST(SamplingCommands, CarvePlaceAndCubeOnOneTree) {
  const kestrine::Context context = kestrine::Context::create();
  // The provider is attached at allocation, which is what lets the test request a SeenChanges view
  // of the tree later.
  const kestrine::Object tree = context.allocate<BrickTree>(brick::REGION_EXTENTS, "Chunk",
                                                            {std::make_shared<SeenChangesProvider>()});
  const kestrine::Object destroy = brush(context, kDestroyBrush, 34);
  const kestrine::Object place = brush(context, kPlaceBrush, 14);
  // The cube is centred on the sampling origin, so a tree at origin 0 meets only its positive
  // part: voxel 126 has its centre at 126.5 and is inside, voxel 127 at 127.5 is not.
  const kestrine::Object cube = brush(context, CubeShape{glm::vec3(127.0f)}, 256);
  const auto textures = world::material::build_texture_table();
  const world::material::PlacedMaterial m = world::material::placed_material(2);
  const SdfFillMaterial placed{m.colour, m.word, 0u, m.substance};
  const SdfFillMaterial white{glm::vec3(1.0f), 0x01000FFFu, 0u, 1u};

  kestrine::CommandBuffer generate("Flat generation command buffer");
  copy_brick_reader(generate, cube.view<SdfImage3d<CubeShape>>(), tree.view<BrickTree>(), glm::ivec3(0), white, 0u);
  context.submit(std::move(generate));
  kestrine::CommandBuffer edits("Terrain destruction command buffer");
  // Origin -100 puts tree voxel 100 at brush coordinate 0, so the ball's centre at 16 falls on
  // tree coordinate 116, the voxel tested below.
  copy_brick_reader(edits, destroy.view<SdfImage3d<CarveShape>>(), tree.view<BrickTree>(), glm::ivec3(-100),
                    textures);
  // Tree voxel (206, 26, 56) lands on brush voxel (6, 6, 6), next to the centre of the placed ball
  // and too deep to be a surface voxel, so it gets the plain interior word.
  copy_brick_reader(edits, place.view<SdfImage3d<PlaceShape>>(), tree.view<BrickTree>(), glm::ivec3(-200, -20, -50),
                    placed, 0u);
  // Both mappings are recorded after the edits in the same buffer, so they show the tree with the
  // carve and the placement applied.
  auto mapping = edits.map_format(kestrine::ViewDescriptor<BrickTree>::read(tree.view<BrickTree>()));
  auto seen = edits.map_format(kestrine::ViewDescriptor<SeenChanges>::read(tree.view<SeenChanges>()));
  context.submit(std::move(edits));

  // The same three passes applied directly.
  BrickTree expected;
  // The order must match the commands: the cube fill writes the solid that the carve then cuts
  // into.
  build_from_sdf(expected, CubeShape{glm::vec3(127.0f)}, glm::ivec3(0), CubeRule{white, 0u});
  build_from_sdf(expected, kDestroyBrush, glm::ivec3(-100), CarveRule{textures.get()});
  build_from_sdf(expected, kPlaceBrush, glm::ivec3(-200, -20, -50), PlaceRule{placed, 0u});
  {
    const kestrine::Ref<BrickTree> result = context.wait_mapping(mapping);
    EXPECT_EQ(*result, expected);
    // This corner voxel is no wall, because its neighbours at -0.5 are also inside the cube, so it
    // keeps the interior word without a normal.
    EXPECT_EQ(result->voxel(0, 0, 0), 0x01000FFFu);       // inside the cube
    EXPECT_EQ(result->voxel(116, 116, 116), 0u);          // carved
    EXPECT_EQ(result->voxel(206, 26, 56), m.word);        // placed (outside the cube's reach: x > 127)
  }
  {
    const kestrine::Ref<SeenChanges> changes = context.wait_mapping(seen);
    const world::IAxisAlignedBoundingBox whole(glm::ivec3(0), glm::ivec3(256));
    // None of the three commands names a `change`, so each declares the full box, and equal boxes
    // are expected to arrive separately instead of being merged.
    EXPECT_EQ(changes->boxes, (std::vector<world::IAxisAlignedBoundingBox>{whole, whole, whole}));
  }
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, which keeps the forked
// check away from threads that other tests start.
TEST(SamplingCommandsDeathTest, UnsetShapeStopsBeforeTheTreeIsTouched) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object tree = context.allocate<BrickTree>(brick::REGION_EXTENTS, "Chunk");
  const kestrine::Object image = context.allocate<SdfImage3d<CarveShape>>(glm::ivec3(34), "Sphere volume");
  kestrine::CommandBuffer buffer("Terrain destruction command buffer");
  copy_brick_reader(buffer, image.view<SdfImage3d<CarveShape>>(), tree.view<BrickTree>(), glm::ivec3(0),
                    world::material::build_texture_table());
  context.submit(std::move(buffer));
  // No worker pool is started here, so the command waits until run_ready executes it inside the
  // death-test child process.
  EXPECT_DEATH(kestrine::testing::run_ready(context), "SDF function was not set before use\\.");
}

}  // namespace
}  // namespace voxel::sdf
