/*
 * Checks the CPU sky functions against hand-worked numbers, then uses them as the reference for
 * the GPU. The GPU tests install the sky resources on an offscreen frame, flush a FrameTick so the
 * uniform follows the entity world, and only then read buffers or run the probe shader. The probe
 * returns both the uniform as the shader sees it and a colour for each direction, so a layout
 * mismatch shows up apart from a shading one. test_sky supplies the same sky to both halves.
 */
#include "game/client/graphics/pass/ray_marched/sky.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/skybox_resources.h"
#include "game/client/graphics/pass/ray_marched/tables.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "graphics_ray_marched_tests_shaders.h"

namespace graphics::pass::ray_marched {
namespace {

// --- CPU tables -------------------------------------------------------------------------------------------------

TEST(Sky, CloudMipsTakeTheFloorOfTheMean) {
  // The sum 10 over 4 is 2.5, kept as 2.
  EXPECT_EQ(cloud_noise_next_level({1, 2, 3, 4}, 2), std::vector<std::uint8_t>{2});
  // The four blocks sum to 510, 509, 18 and 21, so the means 127.5, 127.25, 4.5 and 5.25 all lose
  // their fraction. Rounding to nearest would fail on the first and third.
  EXPECT_EQ(cloud_noise_next_level({255, 255, 255, 254, 0, 0, 0, 0, 9, 9, 9, 9, 0, 0, 1, 2}, 4),
            (std::vector<std::uint8_t>{127, 127, 4, 5}));
  const std::vector<std::vector<std::uint8_t>> levels = cloud_noise_levels();
  ASSERT_EQ(levels.size(), 9u);
  for (std::uint32_t k = 0; k < levels.size(); ++k) EXPECT_EQ(levels[k].size(), std::size_t{(512u >> k) * (512u >> k)});
}

TEST(Sky, CloudNoiseTiles) {
  // Across the wrap the image changes no more than between any two neighbours inside it.
  auto at = [](std::size_t x, std::size_t y) { return int{kCloudNoiseImage[(y % 512) * 512 + x % 512]}; };
  int inside = 0;
  int across = 0;
  for (std::size_t i = 0; i < 512; ++i)
    for (std::size_t j = 0; j + 1 < 512; ++j) {
      // Compares horizontal and vertical neighbours in one pass by swapping the roles of i and j.
      // The inner loop stops at 510 so that no pair here crosses the wrap.
      inside = std::max({inside, std::abs(at(j, i) - at(j + 1, i)), std::abs(at(i, j) - at(i, j + 1))});
      // The seam needs one look per row and column, hence j == 0 only. Index 512 wraps to 0 in the
      // lambda.
      if (j == 0) across = std::max({across, std::abs(at(511, i) - at(512, i)), std::abs(at(i, 511) - at(i, 512))});
    }
  EXPECT_LE(across, inside);
  // A flat image would pass the comparison above with 0 on both sides.
  EXPECT_GT(inside, 0);
}

TEST(Sky, CloudsDriftAndWrap) {
  game::world::SkyboxClouds clouds;
  clouds.velocity = {0.01f, 0.02f};
  clouds.scale = {0.125f, 0.125f};
  const glm::vec2 step = advance_cloud_offset({0, 0}, clouds, timing::Duration::from_secs(1));
  EXPECT_FLOAT_EQ(step.x, 0.00125f);
  EXPECT_FLOAT_EQ(step.y, 0.0025f);
  // 0.9995 + 0.00125 = 1.00075 and 0.999 + 0.0025 = 1.0015, so both axes pass 1 and keep the
  // remainder. The tolerance allows for float precision near 1, which is coarse beside such small
  // results.
  const glm::vec2 wrapped = advance_cloud_offset({0.9995f, 0.999f}, clouds, timing::Duration::from_secs(1));
  EXPECT_NEAR(wrapped.x, 0.00075f, 1e-6f);
  EXPECT_NEAR(wrapped.y, 0.0015f, 1e-6f);
  // Drifting backwards from 0 enters at the top of the range: -0.00125 becomes 0.99875.
  clouds.velocity = {-0.01f, 0};
  EXPECT_NEAR(advance_cloud_offset({0, 0}, clouds, timing::Duration::from_secs(1)).x, 1 - 0.00125f, 1e-6f);

  // Stays in [0, 1) and a number whatever the server sends: a step that is not a number is not taken.
  clouds.velocity = {-1e-9f, 0};
  clouds.scale = {1, 1};
  EXPECT_EQ(advance_cloud_offset({0, 0.5f}, clouds, timing::Duration::from_secs(1)), glm::vec2(0, 0.5f));
  const float inf = std::numeric_limits<float>::infinity();
  // Only x is bad in each case. It keeps 0.25 while y still advances from 0.5 to 0.51, which shows
  // the axes are handled separately.
  for (const glm::vec2 velocity : {glm::vec2(inf, 0.01f), glm::vec2(std::nanf(""), 0.01f)}) {
    clouds.velocity = velocity;
    const glm::vec2 next = advance_cloud_offset({0.25f, 0.5f}, clouds, timing::Duration::from_secs(1));
    EXPECT_EQ(next.x, 0.25f);
    EXPECT_FLOAT_EQ(next.y, 0.51f);
  }
}

// The values differ between sun and moon, and between the two axes of the cloud scale, so that
// swapped fields change the result. The tilt about x moves the sun off the world's z axis, so
// leaving out the rotation shows too.
scene::Sky test_sky(bool with_clouds) {
  scene::Sky sky;
  sky.skybox.rotation = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
  sky.skybox.sun_color = {1.0f, 0.9f, 0.6f, 1.0f};
  sky.skybox.moon_color = {0.6f, 0.6f, 0.7f, 0.5f};
  sky.skybox.star_color = {1, 1, 1, 1};
  sky.skybox.sun_size = 0.1f;
  sky.skybox.moon_size = 0.05f;
  sky.skybox.sun_background_color = {0.4f, 0.6f, 0.9f};
  sky.skybox.moon_background_color = {0.02f, 0.03f, 0.08f};
  if (with_clouds) {
    game::world::SkyboxClouds clouds;
    clouds.scale = {0.125f, 0.25f};
    clouds.brightness = 0.9f;
    clouds.variation = 0.5f;
    clouds.density = 0.6f;
    clouds.falloff = 3.0f;
    sky.clouds = clouds;
  }
  return sky;
}

TEST(Sky, InputFromTheSkyEntity) {
  const glm::mat4 camera(2.0f);
  // The non-zero cloud offset must not reach the uniform: without a sky the default offset 0 and
  // scale 1 stay.
  const SkyboxInput none = skybox_input(std::nullopt, {0.5f, 0.5f}, camera);
  EXPECT_EQ(none.camera_inverse_projection_oriented, camera);
  EXPECT_EQ(none.sky_orientation, glm::mat4(1.0f));
  EXPECT_EQ(none.sun_background_color_size, glm::vec4(0.1f, 0.2f, 0.3f, 0));
  EXPECT_EQ(none.moon_background_color_size, glm::vec4(0.1f, 0.2f, 0.3f, 0));
  EXPECT_EQ(none.sun_color, glm::vec4(0));
  EXPECT_EQ(none.cloud_properties.offset_scale, glm::vec4(0, 0, 1, 1));
  EXPECT_EQ(none.cloud_properties.brightness_variation_density_falloff, glm::vec4(1, 0, 0, 0));

  const scene::Sky sky = test_sky(true);
  const SkyboxInput input = skybox_input(sky, {0.25f, 0.75f}, camera);
  EXPECT_EQ(input.sky_orientation, glm::mat4_cast(sky.skybox.rotation));
  // Checks that the matrix turns vectors the same way as the quaternion and not by its inverse.
  // The x axis is the axis of rotation here, so this case stays fixed; the whole matrix is
  // compared above.
  EXPECT_EQ(glm::vec3(input.sky_orientation * glm::vec4(1, 0, 0, 0)), sky.skybox.rotation * glm::vec3(1, 0, 0));
  EXPECT_EQ(input.sun_background_color_size, glm::vec4(0.4f, 0.6f, 0.9f, 0.1f));
  EXPECT_EQ(input.moon_background_color_size, glm::vec4(0.02f, 0.03f, 0.08f, 0.05f));
  EXPECT_EQ(input.cloud_properties.offset_scale, glm::vec4(0.25f, 0.75f, 0.125f, 0.25f));
  // The second component is brightness times variation, 0.9 * 0.5 = 0.45, not the variation
  // itself.
  EXPECT_EQ(input.cloud_properties.brightness_variation_density_falloff, glm::vec4(0.9f, 0.45f, 0.6f, 3.0f));
  // A sky without clouds still fills in its colours, but drops the offset like the case with no
  // sky at all.
  const SkyboxInput clear = skybox_input(test_sky(false), {0.25f, 0.75f}, camera);
  EXPECT_EQ(clear.cloud_properties.offset_scale, glm::vec4(0, 0, 1, 1));
  EXPECT_EQ(clear.sun_color, sky.skybox.sun_color);
}

TEST(Sky, ShadingOfTheFixedCases) {
  const SkyboxInput none = skybox_input(std::nullopt, {0, 0}, glm::mat4(1.0f));
  // Both backgrounds are the same colour and every disc and star weight is 0, so the blend gives
  // that colour exactly in any direction.
  for (glm::vec3 v : {glm::vec3(0, 1, 0), glm::vec3(0.3f, -0.2f, 0.9f), glm::vec3(-1, 0, 0)})
    EXPECT_EQ(sample_skybox(none, v, sample_cloud_noise), glm::vec3(0.1f, 0.2f, 0.3f));
  SkyboxInput overcast = skybox_input(test_sky(false), {0, 0}, glm::mat4(1.0f));
  // With the tilt removed, +z looks straight at the sun: the background weight is 1, and a sun
  // weight of 1 replaces the colour entirely. Stars add nothing here, as the direction lands on a
  // corner of the star grid, outside the spot's radius.
  overcast.sky_orientation = glm::mat4(1.0f);
  overcast.sun_color.w = 0;  // full overcast: no disc, the background still blends
  EXPECT_EQ(sample_skybox(overcast, {0, 0, 1}, sample_cloud_noise), glm::vec3(0.4f, 0.6f, 0.9f));
  overcast.sun_color.w = 1;
  EXPECT_EQ(sample_skybox(overcast, {0, 0, 1}, sample_cloud_noise), glm::vec3(1.0f, 0.9f, 0.6f));
  // Clouds: none below the horizon, none 32 units or more away on the cloud plane.
  SkyboxInput cloudy = skybox_input(test_sky(true), {0, 0}, glm::mat4(1.0f));
  // Brightness 0.5 without variation, density 1 and a steep falloff: noise of 0.001 or more is
  // fully opaque grey 0.5, and noise 0 is clear. The sampled noise thus switches the clouds on or
  // off.
  cloudy.cloud_properties.brightness_variation_density_falloff = {0.5f, 0, 1, 1000};
  auto full = [](glm::vec2) { return 1.0f; };
  // The direction meets the cloud plane at a distance of 32, where the fade reaches 0. Its y of
  // 1/32 is 8/256, a whole number of rounding steps, so rounding does not shift that distance.
  const glm::vec3 far = sample_skybox(cloudy, {32, 1, 0}, full);
  const glm::vec3 far_clear = sample_skybox(cloudy, {32, 1, 0}, [](glm::vec2) { return 0.0f; });
  EXPECT_EQ(far, far_clear);
  EXPECT_EQ(sample_skybox(cloudy, {0, 1, 0}, full), glm::vec3(0.5f));
  EXPECT_NE(sample_skybox(cloudy, {0, -1, 0}, full), glm::vec3(0.5f));
}

// --- on the GPU -------------------------------------------------------------------------------------------------

using graphics::testing::GpuHarness;
using graphics::testing::OffscreenFrameDriver;
using graphics::testing::OffscreenSurface;
using OffscreenSkybox = BasicSkyboxResources<OffscreenSurface>;

// The client context with the sky resources on the offscreen frame.
void install_sky(framework::Context& context) {
  // The game context and entity world come first, because the player is spawned in one and
  // registered in the other before the frame driver and sky resources are installed.
  context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                framework::InstallSystem::of<game::world::EntityWorld>());
  const ecs::Entity player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
  context.get_mut<client::state::GameContext>()->set_player(player);
  context.flush(framework::InstallSystem::of<OffscreenFrameDriver>(), framework::InstallSystem::of<OffscreenSkybox>());
}

// One probe run: fields holds the 240 bytes of the uniform as 15 vec4s, as the shader read them,
// and colours holds one shaded result per direction, in the order given.
struct Probe {
  std::vector<glm::vec4> fields;
  std::vector<glm::vec3> colours;
};

// Runs the sky shading on the GPU through the system's own bind group.
Probe probe(GpuHarness& gpu, const OffscreenSkybox& sky, const std::vector<glm::vec3>& directions) {
  hal::gpu::Device& device = gpu.device();
  const hal::gpu::BindGroupLayout layout(device, "Sky probe bind group layout",
                                         {{hal::gpu::BindingKind::read_only_storage_buffer},
                                          {hal::gpu::BindingKind::storage_buffer}});
  // The layouts are listed as group 0 for the probe's buffers and group 1 for the sky's, and the
  // dispatch below must pass its bind groups in the same order.
  const hal::gpu::ComputePipeline pipeline(device, "Sky probe pipeline", kernels::sky_probe_comp,
                                           {&layout, &sky.bind_group_layout()});
  std::vector<glm::vec4> input;
  // Padded to vec4 because a vec3 array in a storage buffer has a stride of 16 bytes, not 12.
  for (glm::vec3 d : directions) input.emplace_back(d, 0);
  const hal::gpu::Buffer in = gpu.upload(std::as_bytes(std::span(input)));
  // 15 vec4s of uniform, then one per direction: ten directions need 16 * 25 = 400 bytes. The 15
  // is used again when the output is split, so a change to the size of SkyboxInput has to be
  // carried to both.
  const hal::gpu::Buffer out =
      device.create_buffer("Sky probe output", 16 * (15 + directions.size()), hal::gpu::kUsageStorage);
  const hal::gpu::BindGroup group(device, "Sky probe bind group", layout, {{.buffer = in}, {.buffer = out}});
  hal::gpu::CommandEncoder encoder = device.create_command_encoder("Sky probe");
  pipeline.dispatch(encoder, {&group, &sky.bind_group()}, 1);
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  const std::vector<std::byte> bytes = gpu.read(out);
  std::vector<glm::vec4> all(bytes.size() / 16);
  std::memcpy(all.data(), bytes.data(), bytes.size());
  Probe result;
  result.fields.assign(all.begin(), all.begin() + 15);
  for (std::size_t i = 15; i < all.size(); ++i) result.colours.emplace_back(all[i]);
  return result;
}

// Covers the axes, the horizon itself, straight down, and a shallow ray: (0.2, 0.02, 0.1) meets
// the cloud plane about 11.4 units out, where the fade is about 0.64. The vectors are not all of
// unit length, so the shader has to normalize them as the CPU does.
const std::vector<glm::vec3> kDirections{
    {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0.3f, 0.5f, 0.2f}, {0, -1, 0}, {0.2f, 0.02f, 0.1f},
    {-0.4f, 0.3f, 0.86f}, {0.05f, 0.96f, -0.27f}, {0.7f, 0.1f, -0.7f},
};

TEST(SkyboxResources, TheShadersReadTheUniformAndShadeAsTheCpuDoes) {
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  install_sky(context);

  // No sky entity yet: the plain background everywhere.
  context.flush(timing::FrameTick{});
  Probe plain = probe(gpu, *context.get<OffscreenSkybox>(), kDirections);
  for (const glm::vec3& colour : plain.colours) {
    EXPECT_NEAR(colour.r, 0.1f, 1e-6f);
    EXPECT_NEAR(colour.g, 0.2f, 1e-6f);
    EXPECT_NEAR(colour.b, 0.3f, 1e-6f);
  }

  const scene::Sky sky = test_sky(true);
  {
    // The block ends the mutable handle on the entity world before the context is flushed again.
    auto entities = context.get_mut<game::world::EntityWorld>();
    entities->world_mut().spawn(sky.skybox, *sky.clouds);
  }
  // The new entity reaches the uniform with this tick, so the reads below have to follow it.
  context.flush(timing::FrameTick{});
  const SkyboxInput input = context.get<OffscreenSkybox>()->input();
  EXPECT_EQ(input.sun_color, sky.skybox.sun_color);
  const std::vector<std::byte> uniform = gpu.read(context.get<OffscreenSkybox>()->input_buffer());
  ASSERT_EQ(uniform.size(), 240u);
  // Comparing raw bytes works because the struct is 15 vec4s with no padding between them.
  EXPECT_EQ(std::memcmp(uniform.data(), &input, 240), 0);

  const Probe shaded = probe(gpu, *context.get<OffscreenSkybox>(), kDirections);
  // Every field where the shaders look for it.
  EXPECT_EQ(std::memcmp(shaded.fields.data(), &input, 240), 0);
  for (std::size_t i = 0; i < kDirections.size(); ++i) {
    const glm::vec3 expected = sample_skybox(input, kDirections[i], sample_cloud_noise);
    // The tolerance of 0.01, about 2.5 steps of an 8-bit channel, leaves room for the GPU's own
    // precision in sines and linear filtering.
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(shaded.colours[i][c], expected[c], 0.01f) << "direction " << i << " channel " << c;
  }
}

TEST(SkyboxResources, CloudNoiseTextureHasNineLevels) {
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  install_sky(context);
  const hal::gpu::Texture& texture = context.get<OffscreenSkybox>()->cloud_noise_view().texture();
  EXPECT_EQ(texture.descriptor().label, "Material atlas");
  EXPECT_EQ(texture.descriptor().mip_levels, 9u);
  const std::vector<std::vector<std::uint8_t>> levels = cloud_noise_levels();
  // Level 0 is the source image, level 1 the first computed one, and level 8 the last, 2 x 2
  // texels in 4 bytes.
  for (std::uint32_t k : {0u, 1u, 8u}) {
    auto bytes = gpu.device().read_texture_level(texture, k, 0);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes.value().size(), levels[k].size());
    EXPECT_EQ(std::memcmp(bytes.value().data(), levels[k].data(), levels[k].size()), 0) << "level " << k;
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
