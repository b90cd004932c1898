/*
 * Checks the scene uniform on the CPU, with no window or GPU device. Most tests build a
 * ScenePropertiesInputs with inputs(), change the fields they are about and compare one part of
 * what scene_properties returns. The lighting test calls scene_lighting directly, with skies from
 * sky_with_sun_height. Expected values are worked out by hand or by mapping a result back to where
 * it came from.
 */
#include "game/client/graphics/scene/scene_properties.h"

#include <cmath>

#include <gtest/gtest.h>

namespace graphics::scene {
namespace {

// Both matrices come from one camera_projection call, so they belong to the same render size. The
// camera transform, frame count and sky keep their defaults unless a test sets them.
ScenePropertiesInputs inputs(RenderSize render = {1600, 900}, WindowSize window = {1600, 900}) {
  ScenePropertiesInputs in;
  in.render = render;
  in.window = window;
  const CameraProjection p = camera_projection(render, 0.785f);
  in.projection = p.projection;
  in.inverse_projection = p.inverse_projection;
  return in;
}

// A sky whose sun direction (towards the light, in world space) makes the given elevation's sine d.y.
Sky sky_with_sun_height(float dy, std::optional<float> density = std::nullopt) {
  Sky sky;
  // d = conjugate(rotation) * (0, 0, 1): a rotation about x by angle a gives d = (0, sin a, cos a).
  const float angle = std::asin(dy);
  // scene_lighting conjugates the rotation again, which leaves the turn by -angle that lifts (0,
  // 0, 1) to height sin(angle) = dy.
  sky.skybox.rotation = glm::conjugate(glm::angleAxis(-angle, glm::vec3(1, 0, 0)));
  sky.skybox.sun_color = {1.0f, 0.5f, 0.25f, 1.0f};
  sky.skybox.moon_color = {0.1f, 0.2f, 0.3f, 1.0f};
  // The two maxima, 0.8 and 0.4, sit in different channels. Taking the largest per colour gives
  // brightness 0.6, while adding the colours first would give only 0.4.
  sky.skybox.sun_background_color = {0.2f, 0.8f, 0.4f};
  sky.skybox.moon_background_color = {0.0f, 0.0f, 0.4f};
  if (density) sky.clouds = game::world::SkyboxClouds{.density = *density};
  return sky;
}

TEST(SceneProperties, IndirectSampleRotatesEveryEightFrames) {
  struct Case {
    std::uint64_t frame;
    bool indirect;
    glm::uvec3 expected;
  };
  // The frame above 32 bits shows that the narrowing keeps the low bits: 5 is binary 101, so x =
  // 5, y = 1 and z = 0. With indirect lighting off, the frame number has no effect.
  const Case cases[] = {{0, true, {0, 0, 0}}, {1, true, {1, 1, 0}},  {2, true, {2, 0, 1}},
                        {3, true, {3, 1, 1}}, {8, true, {0, 0, 0}},  {0x1'0000'0005, true, {5, 1, 0}},
                        {0, false, {0, 2, 0}}, {7, false, {0, 2, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ScenePropertiesInputs in = inputs();
    in.frame_count = c.frame;
    in.indirect_lighting = c.indirect;
    EXPECT_EQ(glm::uvec3(scene_properties(in).indirect_array_sample_offset_dither), c.expected);
  }
}

TEST(SceneProperties, DitherOnlyAtTheWindowsOwnSize) {
  EXPECT_EQ(scene_properties(inputs({1600, 900}, {1600, 900})).indirect_array_sample_offset_dither.w, 1u);
  EXPECT_EQ(scene_properties(inputs({800, 450}, {1600, 900})).indirect_array_sample_offset_dither.w, 0u);
  // One side matching is not enough.
  EXPECT_EQ(scene_properties(inputs({1600, 800}, {1600, 900})).indirect_array_sample_offset_dither.w, 0u);
  // The mirror of the case above: here the height matches and the width doesn't.
  EXPECT_EQ(scene_properties(inputs({1500, 900}, {1600, 900})).indirect_array_sample_offset_dither.w, 0u);
}

TEST(SceneProperties, CameraPositionFromFixedPoint) {
  struct Case {
    std::int32_t fixed;
    float position;
  };
  // These values are exact in binary, so the comparison needs no tolerance. The negative cases pin
  // the rounding down: truncating towards zero would turn -1 into 255/256.
  for (const Case& c : {Case{-1, -0.00390625f}, Case{256, 1.0f}, Case{384, 1.5f}, Case{-256, -1.0f}, Case{0, 0.0f}})
    EXPECT_EQ(fixed_to_float(c.fixed), c.position) << c.fixed;
  ScenePropertiesInputs in = inputs();
  // A different value on each axis would expose swapped components.
  in.camera.position = {-1, 512, 0};
  EXPECT_EQ(glm::vec3(scene_properties(in).camera_position_max_unit_depth), glm::vec3(-0.00390625f, 2, 0));
}

TEST(SceneProperties, DepthCoverageCoefficient) {
  // u = P^-1 (2/rw, 2/rh, 1, 1) = (2a/(f rw), 2/(f rh), 1, 1): a = u.x, b = u.y.
  const float f = 2.4155736f;
  const float a = 2 * (1600.0f / 900.0f) / (f * 1600);
  const float b = 2 / (f * 900);
  // Both steps are about 0.00092, so the diagonal is about 0.0013 and the expected depth about
  // 768.6 - 7.4 = 761.2.
  EXPECT_NEAR(scene_properties(inputs()).camera_position_max_unit_depth.w,
              1 / std::sqrt(a * a + b * b) - 7.4282031f, 1e-2f);
}

TEST(SceneProperties, PixelCentresMapBackToTheirViewDirection) {
  const CameraProjection p = camera_projection({1600, 900}, 0.785f);
  struct Case {
    glm::vec2 pixel;
    glm::quat rotation;
  };
  const glm::quat turned = glm::angleAxis(0.7f, glm::normalize(glm::vec3(0.3f, 1, 0.2f)));
  // Covers the image centre, the centres of the first and last pixels, and an off-centre pixel
  // under a camera turned about a skewed axis.
  for (const Case& c : {Case{{800, 450}, glm::quat(1, 0, 0, 0)}, Case{{0.5f, 0.5f}, glm::quat(1, 0, 0, 0)},
                        Case{{1599.5f, 899.5f}, glm::quat(1, 0, 0, 0)}, Case{{123.5f, 700.5f}, turned}}) {
    ScenePropertiesInputs in = inputs();
    in.camera.rotation = c.rotation;
    const glm::mat4 m = scene_properties(in).camera_inverse_projection_oriented;
    const glm::vec4 h = m * glm::vec4(c.pixel, 1, 1);
    const glm::vec3 world_direction = glm::vec3(h) / h.w;
    // Back in view orientation the direction has z = 1 and projects onto the pixel (y downwards).
    const glm::vec3 view = glm::conjugate(c.rotation) * world_direction;
    EXPECT_NEAR(view.z, 1.0f, 1e-4f);
    const glm::vec4 clip = p.projection * glm::vec4(view, 1);
    // Redoes the viewport step by hand with half the render size, 800 by 450, and y flipped. The
    // result must lie within a hundredth of a pixel.
    EXPECT_NEAR((clip.x / clip.w + 1) * 800, c.pixel.x, 1e-2f);
    EXPECT_NEAR((1 - clip.y / clip.w) * 450, c.pixel.y, 1e-2f);
  }
}

TEST(SceneProperties, Lighting) {
  // The brightness is the mean of the two largest background channels, (0.8 + 0.4) / 2 = 0.6.
  const float g = std::pow((0.8f + 0.4f) / 2, 0.8f);
  struct Case {
    const char* name;
    float dy;
    std::optional<float> density;
    glm::vec4 colour_ambient;
    float direction_sign;
  };
  // High sun has density 0.7, where clouds don't dim yet, so its share is the full 0.6. Low sun
  // gets 0.05 / 0.2 = 0.25. The moon row uses 0.6 of the moon colour and a flipped direction.
  // Ambient is 0.4 g under a clear sky and g when overcast.
  const Case cases[] = {
      {"sun on the horizon", 0.0f, std::nullopt, {0, 0, 0, 0.4f * g}, 1},
      {"overcast", 0.5f, 1.0f, {0, 0, 0, g}, 1},
      {"high sun", 0.5f, 0.7f, {0.6f * g, 0.3f * g, 0.15f * g, 0.4f * g}, 1},
      {"low sun", 0.05f, std::nullopt, {0.25f * g, 0.125f * g, 0.0625f * g, 0.4f * g}, 1},
      {"moon", -0.5f, std::nullopt, {0.06f * g, 0.12f * g, 0.18f * g, 0.4f * g}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sky sky = sky_with_sun_height(c.dy, c.density);
    const SceneLighting lighting = scene_lighting(sky);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(lighting.directional_light_color_ambient_intensity[i], c.colour_ambient[i], 1e-5f) << i;
    const glm::vec3 d = glm::conjugate(sky.skybox.rotation) * glm::vec3(0, 0, 1);
    // Checks the helper itself, so that a wrongly built sky isn't taken for a lighting error.
    EXPECT_NEAR(d.y, c.dy, 1e-6f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(lighting.directional_light_direction[i], c.direction_sign * d[i], 1e-6f);
    EXPECT_EQ(lighting.directional_light_direction.w, 0.15f);
  }
  // Without a sky both vectors stay zero, including the 0.15 in the direction's w.
  const SceneLighting none = scene_lighting(std::nullopt);
  EXPECT_EQ(none.directional_light_color_ambient_intensity, glm::vec4(0));
  EXPECT_EQ(none.directional_light_direction, glm::vec4(0));
}

}  // namespace
}  // namespace graphics::scene
