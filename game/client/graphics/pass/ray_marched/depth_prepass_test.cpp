#include "game/client/graphics/pass/ray_marched/depth_prepass.h"

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/testing/ray_marched_scene.h"
#include "game/voxel/testing/trees.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::kMaxFloat;
using testing::RayMarchedScene;

constexpr std::uint32_t kFloor = 0x8000'0FFFu;

// Voxels below y = 64 where x < 128: the left half of the view looks down onto it from y = 200.
voxel::brick::BrickTree half_floor() {
  return voxel::testkit::tree_from([](int x, int y, int) { return y < 64 && x < 128 ? kFloor : 0u; });
}

TEST(DepthPrepass, TexelsHoldTheDistanceReachedByTheEvenPixelsRay) {
  RayMarchedScene scene(32, 24);
  scene.set_world(half_floor());
  scene.render(true, false);
  ASSERT_EQ(scene.width(), 32u);
  const std::vector<float> depths = scene.depths();
  ASSERT_EQ(depths.size(), 16u * 12u);
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      SCOPED_TRACE(::testing::Message() << "texel " << x << ", " << y);
      // Every ray has y component -1 and starts one direction length below the camera, at y = 199: the floor's
      // top face is 135 lengths away. Rays with x >= 128 at the start miss.
      const float expected = scene.direction(2 * x, 2 * y).x < 0.0f ? 135.0f : kMaxFloat;
      EXPECT_NEAR(depths[y * 16 + x], expected, expected * 1e-5f);
      EXPECT_NEAR(depths[y * 16 + x], scene.expected_prepass(x, y).distance, expected * 1e-5f);
    }

  // A small depth coverage gives up within the first cells: short distances, as the port computes them.
  scene.properties.camera_position_max_unit_depth.w = 0.02f;
  scene.render(true, false);
  const std::vector<float> short_depths = scene.depths();
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      SCOPED_TRACE(::testing::Message() << "texel " << x << ", " << y);
      const float expected = scene.expected_prepass(x, y).distance;
      EXPECT_LT(short_depths[y * 16 + x], 135.0f);
      EXPECT_NEAR(short_depths[y * 16 + x], expected, 1e-3f + expected * 1e-5f);
    }
}

TEST(DepthPrepass, FollowsARenderSizeChangeInTheSameFrame) {
  RayMarchedScene scene(32, 24);
  scene.set_world(half_floor());
  scene.render(true, false);
  const hal::gpu::BindGroup* before = &scene.gpu.context().get<testing::Prepass>()->bind_group();
  const VkDescriptorSet set = before->vk_set();
  // 31 x 23 keeps the half size, 1 x 1 does not: the bind group follows, the texture is written whole.
  scene.resize(31, 23);
  scene.render(true, false);
  EXPECT_EQ(scene.gpu.context().get<testing::Prepass>()->bind_group().vk_set(), set);
  scene.resize(1, 1);
  scene.set_view(0.0f);
  scene.properties.camera_position_max_unit_depth = {100.0f, 200.0f, 100.0f, 1e30f};
  scene.render(true, false);
  EXPECT_NE(scene.gpu.context().get<testing::Prepass>()->bind_group().vk_set(), set);
  EXPECT_EQ(scene.depths(), std::vector<float>{135.0f});
}

}  // namespace
}  // namespace graphics::pass::ray_marched
