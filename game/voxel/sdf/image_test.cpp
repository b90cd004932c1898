/*
 * Checks the SDF image's composed type names, the round trip of a shape through a command buffer
 * into an image and back by a mapping, and the fatal stop when an image without a shape is read.
 */
#include "game/voxel/sdf/image.h"

#include <gtest/gtest.h>

#include "game/voxel/sdf/sample.h"
#include "kestrine/test_support.h"

namespace voxel::sdf {
namespace {

TEST(SdfImage, TypeNamesAreFullModulePaths) {
  EXPECT_EQ(SdfImage3d<CubeShape>::type_name, "game::voxel::sdf::SdfImage3d<game::voxel::sdf::shape::Cube>");
  EXPECT_EQ(SdfImage3d<PlaceShape>::type_name,
            "game::voxel::sdf::SdfImage3d<game::voxel::sdf::shape::InvertNormal<game::voxel::sdf::shape::Offset<"
            "game::voxel::sdf::shape::Sphere>>>");
  EXPECT_EQ(CarveShape::type_name, "game::voxel::sdf::shape::Offset<game::voxel::sdf::shape::Sphere>");
}

TEST(SdfImage, SetSdfStoresAndReplacesTheShape) {
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object object = context.allocate<SdfImage3d<CarveShape>>(glm::ivec3(34), "Sphere volume");
  const auto view = object.view<SdfImage3d<CarveShape>>();
  // Both rounds write to the same object, so the second passes only if radius 5 replaces the
  // stored 16.
  for (float radius : {16.0f, 5.0f}) {
    kestrine::CommandBuffer buffer("Generate sphere volume");
    set_sdf(buffer, view, CarveShape{glm::vec3(16.0f), shape::Sphere{radius}});
    // Requested after the write and before the submit, which moves the buffer away, so the mapping
    // reads this round's shape.
    const kestrine::Mapping<SdfImage3d<CarveShape>> mapping =
        buffer.map_format(kestrine::ViewDescriptor<SdfImage3d<CarveShape>>::read(view));
    context.submit(std::move(buffer));
    const kestrine::Ref<SdfImage3d<CarveShape>> image = context.wait_mapping(mapping);
    EXPECT_EQ(image->get().shape.radius, radius);
  }
}

TEST(SdfImageDeathTest, ReadingAnUnsetImageStops) {
  // The extent plays no part here: create ignores it and leaves the optional empty.
  const SdfImage3d<CubeShape> image = SdfImage3d<CubeShape>::create(glm::ivec3(256));
  EXPECT_DEATH(static_cast<void>(image.get()), "SDF function was not set before use\\.");
}

}  // namespace
}  // namespace voxel::sdf
