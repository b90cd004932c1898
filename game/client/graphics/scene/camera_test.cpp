/*
 * Checks the camera's free functions and RenderSizeFit directly, with hand-filled limits in place
 * of a device and no BasicCamera built. Sizes and byte counts are compared exactly, matrices and
 * planes within a small tolerance. Where warnings matter, a logging::Capture is set up before the
 * calls that may log, and its lines are counted at the end.
 */
#include "game/client/graphics/scene/camera.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/log.h"

namespace graphics::scene {
namespace {

// The tolerance is absolute, not relative to the expected value.
void expect_near(const glm::vec4& actual, const glm::vec4& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

TEST(Camera, RenderSizeFollowsTheResolutionMode) {
  struct Case {
    hal::ResolutionMode mode;
    WindowSize window;
    RenderSize expected;
  };
  // Division rounds down: 1601 / 3 is 533, and 4 x 3 at scale 5 gives 0 x 0, raised to 1 x 1.
  // Scale 0 acts as scale 1, and a fixed size ignores the window but still gets the minimum of 1.
  const Case cases[] = {
      {hal::ResolutionMode::proportional(1), {1600, 900}, {1600, 900}},
      {hal::ResolutionMode::proportional(3), {1601, 900}, {533, 300}},
      {hal::ResolutionMode::proportional(0), {1601, 900}, {1601, 900}},
      {hal::ResolutionMode::proportional(5), {4, 3}, {1, 1}},
      {hal::ResolutionMode::proportional(1), {0, 0}, {1, 1}},
      {hal::ResolutionMode::fixed(0, 0), {1600, 900}, {1, 1}},
      {hal::ResolutionMode::fixed(320, 180), {1600, 900}, {320, 180}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode.tag} << " " << c.window.width << "x" << c.window.height);
    EXPECT_EQ(render_size(c.mode, c.window), c.expected);
  }
}

TEST(Camera, ProjectionOfTheDefaultSettings) {
  const CameraProjection p = camera_projection({1600, 900}, 0.785f);
  // cot(0.785 / 2); fa is the same number divided by the aspect 16 / 9.
  const float f = 2.4155736f;
  const float fa = 1.3587601f;
  expect_near(p.projection[0], {fa, 0, 0, 0});
  expect_near(p.projection[1], {0, f, 0, 0});
  expect_near(p.projection[2], {0, 0, 0, 1});
  expect_near(p.projection[3], {0, 0, 1, 0});
  const float a = 1600.0f / 900.0f;
  expect_near(p.inverse_projection[0], {a / f, 0, 0, 0});
  expect_near(p.inverse_projection[1], {0, 1 / f, 0, 0});
  expect_near(p.inverse_projection[2], {0, 0, 0, 1});
  expect_near(p.inverse_projection[3], {0, 0, 1, 0});
  expect_near(p.texture_projection[0], {f / (2 * a), 0, 0, 0});
  expect_near(p.texture_projection[1], {0, f / 2, 0, 0});
  // The 0.5 offsets land in the z column because clip w is the view depth z.
  expect_near(p.texture_projection[2], {0.5f, 0.5f, 0, 1});
  expect_near(p.texture_projection[3], {0, 0, 1, 0});
  expect_near(p.inverse_texture_projection[0], {2 * a / f, 0, 0, 0});
  expect_near(p.inverse_texture_projection[1], {0, 2 / f, 0, 0});
  expect_near(p.inverse_texture_projection[2], {0, 0, 0, 1});
  // Texture point (0, 0) at depth 1 unprojects to view (-a / f, -1 / f, 1), a corner of the near
  // plane; with the 2 a / f and 2 / f columns above, (0.5, 0.5) falls on the view axis.
  expect_near(p.inverse_texture_projection[3], {-a / f, -1 / f, 1, 0});
  // The fourth component equals z in each plane, as both start at -1 and are divided by the same
  // length: 1 / sqrt(1.3587601^2 + 1) = 0.592741 for left and right.
  const glm::vec4 planes[] = {{0, 0, -1, -1},
                              {-0.805393f, 0, -0.592741f, -0.592741f},
                              {0.805393f, 0, -0.592741f, -0.592741f},
                              {0, -0.923956f, -0.382499f, -0.382499f},
                              {0, 0.923956f, -0.382499f, -0.382499f}};
  for (int i = 0; i < 5; ++i) expect_near(p.planes[i], planes[i]);
}

TEST(Camera, DepthIsTheReciprocalOfViewDepth) {
  const CameraProjection p = camera_projection({1600, 900}, 0.785f);
  struct Case {
    float z;
    float depth;
  };
  // The last case lies in front of the near plane: nothing clamps it, so its depth exceeds 1.
  for (const Case& c : {Case{1, 1}, Case{2, 0.5f}, Case{0.5f, 2}}) {
    const glm::vec4 clip = p.projection * glm::vec4(0, 0, c.z, 1);
    EXPECT_FLOAT_EQ(clip.z / clip.w, c.depth);
  }
}

TEST(Camera, FieldOfViewStaysInTheSettingsRange) {
  struct Case {
    float field_of_view;
    float used;
  };
  const Case cases[] = {{0.785f, 0.785f},
                        {0.0f, hal::kMinFieldOfView},
                        {3.14159265f, hal::kMaxFieldOfView},
                        {-1.0f, hal::kMinFieldOfView},
                        {std::numeric_limits<float>::quiet_NaN(), 0.785f},
                        {std::numeric_limits<float>::infinity(), hal::kMaxFieldOfView}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field_of_view);
    EXPECT_EQ(usable_field_of_view(c.field_of_view), c.used);
    // The raw value goes in, so this also covers the clamping inside camera_projection. Unclamped,
    // 0 would divide by sin(0) and make f infinite.
    const CameraProjection p = camera_projection({1, 1}, c.field_of_view);
    for (int column = 0; column < 4; ++column)
      for (int row = 0; row < 4; ++row) {
        EXPECT_TRUE(std::isfinite(p.projection[column][row]));
        EXPECT_TRUE(std::isfinite(p.inverse_texture_projection[column][row]));
      }
  }
}

TEST(Camera, ARemovedPlayerKeepsTheLastTransformWithOneWarning) {
  ecs::World entities;
  const game::world::Transform moved{{256, -512, 7}, glm::quat(0.0f, 0.0f, 1.0f, 0.0f)};
  const ecs::Entity player = entities.spawn(moved);
  const game::world::Transform initial;
  bool warned = false;
  EXPECT_EQ(player_transform(entities, player, initial, warned), moved);

  // Captures from here on, after the call that found the Transform.
  logging::Capture capture;
  // First loss: the entity lives on without its Transform. This call warns and sets warned.
  entities.remove<game::world::Transform>(player);
  EXPECT_EQ(player_transform(entities, player, moved, warned), moved);
  // Second loss, now of the entity itself. warned is still set, so nothing more is logged and the
  // count stays at 1.
  entities.despawn(player);
  EXPECT_EQ(player_transform(entities, player, moved, warned), moved);
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("keeps its last one"));
}

TEST(Camera, RadianceHashmapSizes) {
  // One pixel needs one slot: 40 + 56 bytes, the smallest map there is.
  EXPECT_EQ(radiance_hashmap_bytes({1, 1}), 96u);
  // 2,073,600 pixels round up to 2^21 slots; 2560 x 1440 below has 3,686,400 and needs 2^22.
  EXPECT_EQ(radiance_hashmap_bytes({1920, 1080}), 117'440'552u);
  EXPECT_EQ(radiance_hashmap_bytes({2560, 1440}), 234'881'064u);
  // Exactly 2^18 pixels: a count that is already a power of two is not rounded up.
  EXPECT_EQ(radiance_hashmap_bytes({512, 512}), 40u + 56u * 512 * 512);
  // 2^58 pixels, the most whose byte count is still exact. One more column, the first size below,
  // would call for 2^59 slots and overflow 64 bits.
  EXPECT_EQ(radiance_hashmap_bytes({1u << 29, 1u << 29}), 40u + (std::uint64_t{56} << 58));
  for (const RenderSize size : {RenderSize{(1u << 29) + 1, 1u << 29}, RenderSize{1u << 31, 1u << 31},
                                RenderSize{4'294'967'295u, 4'294'967'295u}})
    EXPECT_EQ(radiance_hashmap_bytes(size), std::numeric_limits<std::uint64_t>::max());
}

TEST(Camera, RenderSizeShrinksToTheLargestOfItsAspectWhoseRadianceHashmapFits) {
  // 134,217,728 bytes hold 2^21 slots (117,440,552 bytes) but not 2^22, so a size fits this limit
  // when it has at most 2,097,152 pixels.
  constexpr std::uint64_t k128MiB = 128u << 20;
  struct Case {
    RenderSize size;
    std::uint64_t limit;
    RenderSize expected;
  };
  // 3840 x 1600 stops at 2242 x 934 because the next step rounds the short side up: 2243 x 935 is
  // 2,097,205 pixels, 53 too many. With room for two slots, 1920 x 1080 becomes 2 x 1, since a
  // longer side of 3 gives 3 x 2 and needs eight.
  const Case cases[] = {
      {{1920, 1080}, k128MiB, {1920, 1080}},
      {{2560, 1440}, k128MiB, {1931, 1086}},  // 2^21 slots: not only the halved 1280 x 720
      {{1440, 2560}, k128MiB, {1086, 1931}},
      {{2560, 1440}, radiance_hashmap_bytes({2560, 1440}), {2560, 1440}},
      {{2560, 1440}, radiance_hashmap_bytes({2560, 1440}) - 1, {1931, 1086}},
      {{7680, 4320}, k128MiB, {1931, 1086}},
      {{3840, 1600}, k128MiB, {2242, 934}},
      {{4096, 4096}, k128MiB, {1448, 1448}},
      {{65536, 65536}, k128MiB, {1448, 1448}},  // 2^32 pixels: the 32-bit slot count is never reached
      {{4'000'000'000u, 1}, k128MiB, {2'097'152, 1}},  // one long side: the short one stays 1
      {{1920, 1080}, 95, {1, 1}},                      // nothing fits: the smallest render
      {{1920, 1080}, 96, {1, 1}},
      {{1920, 1080}, 40 + 56 * 2, {2, 1}},
      // Maps whose byte count does not fit in 64 bits do not fit any device.
      {{1u << 31, 1u << 31}, k128MiB, {1448, 1448}},
      {{4'294'967'295u, 4'294'967'295u}, k128MiB, {1448, 1448}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height << " within " << c.limit);
    const RenderSize fitted = fit_radiance_hashmap(c.size, c.limit);
    EXPECT_EQ(fitted, c.expected);
    // Below 96 bytes even the 1 x 1 fallback is over the limit, so the bound cannot hold there.
    if (c.limit >= 96) {
      EXPECT_LE(radiance_hashmap_bytes(fitted), c.limit);
    }
  }
}

TEST(Camera, AShrunkRenderSizeIsWarnedAboutOnceAndNotedForTheSettingsWindow) {
  hal::gpu::Limits limits;
  // Far above what the map needs, so the storage binding limit is the one that forces the shrink.
  limits.max_buffer_size = std::uint64_t{1} << 40;
  limits.max_storage_buffer_binding_size = 128u << 20;
  RenderSizeFit fit;
  logging::Capture capture;
  EXPECT_EQ(fit.fit({2560, 1440}, limits), (RenderSize{1931, 1086}));
  EXPECT_EQ(fit.note(), "Rendering at 1931x1086: the radiance hash map of 2560x1440 is more than this GPU can bind.");
  // Same size and limit: answered from the remembered fit, without a second warning.
  EXPECT_EQ(fit.fit({2560, 1440}, limits), (RenderSize{1931, 1086}));
  // A size that fits replaces the remembered one and empties the note, and logs nothing.
  EXPECT_EQ(fit.fit({1920, 1080}, limits), (RenderSize{1920, 1080}));
  EXPECT_EQ(fit.note(), "");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("rendering at 1931x1086"));
}

}  // namespace
}  // namespace graphics::scene
