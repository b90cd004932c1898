/*
 * Checks the packing against values worked out by hand, the shaders against the CPU code, and
 * rendered frames against simple geometry. The probe tests upload an array of inputs, run a small
 * kernel and compare its output buffer case by case. The frame tests set a world in a
 * RayMarchedScene, render it and read back the primary texture, some of them also the hash map.
 * Any change of view, world or depth has to come before the render that is to show it.
 */
#include "game/client/graphics/pass/ray_marched/primary_pass.h"

#include <cmath>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_key.h"
#include "game/client/graphics/pass/ray_marched/sky.h"
#include "game/client/graphics/pass/ray_marched/testing/ray_marched_scene.h"
#include "game/client/graphics/ray_marcher/testing/march_kernel.h"
#include "game/voxel/brick/packed_voxel.h"
#include "game/voxel/testing/trees.h"
#include "graphics_ray_marched_tests_shaders.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::kMaxFloat;
using testing::RayMarchedScene;

// --- CPU tables -------------------------------------------------------------------------------------------------

TEST(PrimaryPassOutput, PackingRoundTrip) {
  PrimaryPassOutput value;
  // Red and blue lie outside 0 to 1 and clamp to 1 and 0; green becomes floor(0.5 + 127.5) = 128.
  value.color = {1.2f, 0.5f, -0.1f};
  value.distance = 136.0f;
  value.index = 77;
  value.normal = {0.0f, -1.0f, 0.25f};
  value.sunlight_intensity = 0.5f;
  value.specular_intensity = 0.15f;
  const EncodedPrimaryPassOutput encoded = encode_primary_pass_output(value);
  EXPECT_EQ(encoded[0] >> 24, 0u);
  const PrimaryPassOutput back = decode_primary_pass_output(encoded);
  EXPECT_EQ(back.color, glm::vec3(1.0f, 128.0f / 255.0f, 0.0f));
  // 0.5 becomes floor(0.5 + 63.5) = 64 steps of 1/127. Both sides divide the same small integers,
  // so exact equality holds.
  EXPECT_EQ(back.sunlight_intensity, 64.0f / 127.0f);
  EXPECT_EQ(back.normal, glm::vec3(0.0f, -1.0f, 32.0f / 127.0f));
  EXPECT_EQ(back.index, 77u);
  EXPECT_EQ(back.distance, 136.0f);
  // Half floats near 0.15 are 2^-13, about 0.00012, apart, so rounding to the nearest stays within
  // the tolerance.
  EXPECT_NEAR(back.specular_intensity, 0.15f, 1e-4f);
  // Distances past binary16's range keep its largest finite value instead of becoming infinite.
  for (float far : {65504.0f, 65520.0f, 1e6f, kMaxFloat}) {
    // 65520 lies halfway between 65504 and 65536, the point from which rounding to a half float
    // would give infinity.
    value.distance = far;
    EXPECT_EQ(decode_primary_pass_output(encode_primary_pass_output(value)).distance, 65504.0f) << far;
  }
}

TEST(PrimaryPassOutput, StartLevelForTheStartDistance) {
  // 2047 and 2048 stand on either side of a level boundary, where (11 - 8) / 3 is exactly 1. The
  // values from 0.5 down give a negative level, minus infinity and NaN, which all have to end as
  // 0.
  const std::pair<float, std::uint32_t> cases[] = {
      {3000.0f, 1}, {20000.0f, 2}, {200000.0f, 3}, {1.0f, 0},      {2047.0f, 0},  {2048.0f, 1},
      {16384.0f, 2}, {131072.0f, 3}, {0.5f, 0},     {0.0f, 0},      {-1.0f, 0},
  };
  for (auto [distance, level] : cases) EXPECT_EQ(lod_for_start_distance(distance), level) << distance;
}

// The shaders' packing and start level agree with the CPU's.
TEST(PrimaryPassOutput, ShadersPackAsTheCpuDoes) {
  graphics::testing::GpuHarness gpu;
  // The kernel below takes the ray marcher's layout and bind group, so the system is installed and
  // taken through a FramePrepare first.
  gpu.context().flush(framework::InstallSystem::of<ray_marcher::RayMarcher>());
  gpu.context().flush(FramePrepare{});
  // Copied to the GPU as raw bytes, so the field order must match what the probe program reads.
  // Four-component fields leave no padding.
  struct Input {
    glm::vec4 color_distance;
    glm::vec4 normal_sunlight;
    glm::vec4 specular_index_start;
  };
  struct Output {
    std::array<std::uint32_t, 4> encoded;
    glm::vec4 color_distance;
    glm::vec4 normal_sunlight;
    glm::uvec4 index_lod;
    glm::vec4 specular;
  };
  // The fields follow their declaration, so the specular intensity comes before the sunlight. The
  // cases include colours and a normal component out of range, a distance too large for a half
  // float, and the indices 0 and NONE_HASHMAP_INDEX.
  const PrimaryPassOutput values[] = {
      {{1.2f, 0.5f, -0.1f}, 136.0f, 77, {0.0f, -1.0f, 0.25f}, 0.15f, 0.5f},
      {{0.0f, 1.0f, 0.25f}, 1e6f, NONE_HASHMAP_INDEX, {0.6f, -0.6f, 0.53f}, 0.0f, 1.0f},
      {{0.1f, 0.2f, 0.3f}, 65504.0f, 0, {-1.5f, 1.0f, 0.0f}, 0.0f, 0.0f},
      {{0.5f, 0.5f, 0.5f}, 0.0f, 12345, {0.0f, 0.0f, 1.0f}, 0.1f, 0.25f},
  };
  const float starts[] = {3000.0f, 20000.0f, 200000.0f, -1.0f};
  std::vector<Input> inputs;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const PrimaryPassOutput& v = values[i];
    // The index travels as a bit pattern, since converting it to a float value would round
    // integers above 2^24.
    inputs.push_back({glm::vec4(v.color, v.distance), glm::vec4(v.normal, v.sunlight_intensity),
                      {v.specular_intensity, std::bit_cast<float>(v.index), starts[i], 0.0f}});
  }
  const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(inputs)));
  const hal::gpu::Buffer output =
      gpu.device().create_buffer("Outputs", sizeof(Output) * inputs.size(), hal::gpu::kUsageStorage);
  auto marcher = gpu.context().get<ray_marcher::RayMarcher>();
  const ray_marcher::testing::MarchKernel kernel(gpu.device(), kernels::primary_output_probe_comp,
                                                 marcher->bind_group_layout());
  kernel.run(gpu, marcher->bind_group(), input, output, {1, 1, 1});
  const std::vector<Output> out = testing::as_vector<Output>(gpu.read(output));
  ASSERT_EQ(out.size(), inputs.size());
  const std::uint32_t levels[] = {1, 2, 3, 0};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    const EncodedPrimaryPassOutput expected = encode_primary_pass_output(values[i]);
    // The fourth word is left to the tolerances below, because half float rounding may differ
    // between the GPU and the CPU.
    EXPECT_EQ(out[i].encoded[0], expected[0]);
    EXPECT_EQ(out[i].encoded[1], expected[1]);
    EXPECT_EQ(out[i].encoded[2], expected[2]);
    const PrimaryPassOutput cpu = decode_primary_pass_output(expected);
    EXPECT_EQ(glm::vec3(out[i].color_distance), cpu.color);
    EXPECT_EQ(glm::vec3(out[i].normal_sunlight), cpu.normal);
    EXPECT_EQ(out[i].normal_sunlight.w, cpu.sunlight_intensity);
    // One half float step is at most 1/1024 of the value, so the two sides may differ by one step:
    // at 136 the step is 0.125 and the bound 0.133.
    EXPECT_NEAR(out[i].color_distance.w, cpu.distance, cpu.distance / 1024.0f);
    EXPECT_LE(out[i].color_distance.w, 65504.0f);
    EXPECT_NEAR(out[i].specular.x, cpu.specular_intensity, 1e-3f);
    EXPECT_EQ(out[i].index_lod.x, values[i].index);
    EXPECT_EQ(out[i].index_lod.y, levels[i]);
  }
}

// The highlight on the GPU, including the light straight behind the surface, where the halfway vector has no
// direction: that case must come out finite rather than rely on how a driver's max() treats NaN.
TEST(PrimaryPassOutput, TheHighlightIsFiniteWhenTheLightLiesStraightBehindTheSurface) {
  graphics::testing::GpuHarness gpu;
  struct Input {
    glm::vec4 light;
    glm::vec4 view;
    glm::vec4 normal;
  };
  struct Case {
    glm::vec3 light, view, normal;
    glm::vec3 halfway;
    float specular;
  };
  // The components of a unit vector at 45 degrees.
  const float h = std::sqrt(0.5f);
  const float grazing = 0.8f / std::sqrt(0.8f);  // dot of normalize(-0.4, 0.8, 0) with +y
  // The view is the direction in which the ray travels, so the expected halfway vector is
  // normalize(light - view), or zero when the two are equal. The last case gives (-0.4, 0.8, 0)
  // before normalizing; its cosine squared is 0.8, so the highlight is 0.15 * 0.8^16, about
  // 0.0042.
  const Case cases[] = {
      // A camera right below a voxel centre, looking up into an axis-aligned sun.
      {{0, 1, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 0}, 0.0f},
      {{0, 0, -1}, {0, 0, -1}, {0, 0, 1}, {0, 0, 0}, 0.0f},
      // Looking straight down on a sunlit floor: the full highlight.
      {{0, 1, 0}, {0, -1, 0}, {0, 1, 0}, {0, 1, 0}, 0.15f},
      {{0, 1, 0}, {0, 0, 1}, {0, h, -h}, {0, h, -h}, 0.15f},
      {{0.6f, 0.8f, 0}, {1, 0, 0}, {0, 1, 0}, {-0.4f / std::sqrt(0.8f), grazing, 0}, 0.15f * std::pow(grazing, 32.0f)},
  };
  std::vector<Input> inputs;
  for (const Case& c : cases) inputs.push_back({glm::vec4(c.light, 0), glm::vec4(c.view, 0), glm::vec4(c.normal, 0)});
  const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(inputs)));
  const hal::gpu::Buffer output =
      gpu.device().create_buffer("Highlights", sizeof(glm::vec4) * inputs.size(), hal::gpu::kUsageStorage);
  const graphics::testing::ComputeKernel kernel(gpu.device(), kernels::highlight_probe_comp,
                                                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  gpu.run(kernel, {{input}, {output}}, {1, 1, 1});
  const std::vector<glm::vec4> out = testing::as_vector<glm::vec4>(gpu.read(output));
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    // Asserted before the comparisons so that a NaN or infinity is reported as such.
    for (int c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite(out[i][c])) << "component " << c;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[i][c], cases[i].halfway[c], 1e-6f);
    EXPECT_NEAR(out[i].w, cases[i].specular, 1e-5f);
  }
}

// --- frames on lavapipe -----------------------------------------------------------------------------------------

constexpr std::uint32_t kWorldGrid = 1024;  // the world grid's object value at level 0

// A grey floor below y = 64 where x < 128, its normal close to +y; `substance` 8 makes it emissive.
std::uint32_t floor_word(std::uint32_t substance) {
  const std::uint32_t normal = voxel::brick::PackedVoxel::encode_normal({0.0f, 1.0f, 0.0f});
  // The substance starts at bit 24, the normal at bit 12, and the colour fills the low 12 bits.
  // Substance 8 therefore sets bit 27; one of 128 or more would run into bit 31.
  return 0x8000'0000u | substance << 24 | normal << 12 | 0x9ABu;
}
// A word of 0 leaves the place empty. The topmost filled layer is y = 63, so the face that rays
// from above meet lies at y = 64.
voxel::brick::BrickTree half_floor(std::uint32_t word) {
  return voxel::testkit::tree_from([word](int x, int y, int) { return y < 64 && x < 128 ? word : 0u; });
}

// A missed pixel carries the sky's colour and otherwise the defaults, with no slot. The sky is
// computed on the CPU for the pixel's own direction, and one byte step of difference is allowed,
// twice what rounding to a byte can cost.
void expect_sky(RayMarchedScene& scene, const PrimaryPassOutput& got, std::uint32_t x, std::uint32_t y) {
  const glm::vec3 sky = sample_skybox(scene.gpu.context().get<testing::Skybox>()->input(), scene.direction(x, y),
                                      [](glm::vec2) { return 0.0f; });
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.color[c], sky[c], 1.0f / 255.0f);
  EXPECT_EQ(got.index, NONE_HASHMAP_INDEX);
  EXPECT_EQ(got.distance, 0.0f);
  EXPECT_EQ(got.normal, glm::vec3(0.0f));
  EXPECT_EQ(got.specular_intensity, 0.0f);
}

TEST(PrimaryPass, AnEmptyWorldIsSkyWithoutSlots) {
  RayMarchedScene scene(32, 24);
  scene.set_world(voxel::brick::BrickTree{});
  scene.render();
  // With nothing to hit, the prepass leaves each texel at the largest float.
  for (float depth : scene.depths()) EXPECT_EQ(depth, kMaxFloat);
  const std::vector<EncodedPrimaryPassOutput> pixels = scene.primary();
  ASSERT_EQ(pixels.size(), 32u * 24u);
  for (std::uint32_t y = 0; y < 24; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      expect_sky(scene, decode_primary_pass_output(pixels[y * 32 + x]), x, y);
    }
  const std::vector<std::uint32_t> map = scene.hashmap();
  // The counter's index is relative to word 8 of the buffer, while the key offsets used further
  // down are relative to word 10.
  EXPECT_EQ(map[8 + scene.layout().worklist_count_index], 0u);
}

TEST(PrimaryPass, HitsGiveColourDistanceNormalAndTheirCellsSlot) {
  RayMarchedScene scene(32, 24);
  const std::uint32_t word = floor_word(0);
  scene.set_world(half_floor(word));
  // The narrow view puts many pixels on one voxel, which tests the sharing of slots. Both frames
  // use one scene, so the second also shows that its work list holds no entries of the first.
  for (float spread : {0.05f, 0.002f}) {
    SCOPED_TRACE(::testing::Message() << "spread " << spread);
    scene.set_view(spread);
    scene.render();
    const std::vector<EncodedPrimaryPassOutput> pixels = scene.primary();
    const std::vector<std::uint32_t> map = scene.hashmap();
    const RadianceHashmapLayout layout = scene.layout();
    const glm::vec3 normal = voxel::brick::PackedVoxel::decode_normal((word >> 12) & 0xFFFu);
    // The slot first seen for each voxel. The voxel is decoded from the key in the slot, so one
    // slot cannot stand for two voxels; this map catches the reverse, one voxel with two slots.
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t> slots;
    for (std::uint32_t y = 0; y < 24; ++y)
      for (std::uint32_t x = 0; x < 32; ++x) {
        SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
        const PrimaryPassOutput got = decode_primary_pass_output(pixels[y * 32 + x]);
        const glm::vec3 d = scene.direction(x, y);
        // The floor's top face is 136 direction lengths below the camera; rays leaving x < 128 miss.
        const glm::vec3 at = scene.camera() + 136.0f * d;
        if (d.x >= 0.0f) {
          expect_sky(scene, got, x, y);
          continue;
        }
        const glm::vec3 color = voxel::brick::PackedVoxel::decode_color(word & 0xFFFu);
        // Half a byte step is the most that rounding a colour to 8 bits can change it.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.color[c], color[c], 0.5f / 255.0f);
        // From the camera at y = 200 to the face at y = 64, in direction lengths (y component -1).
        EXPECT_NEAR(got.distance, 136.0f, 0.0625f);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.normal[c], normal[c], 1.0f / 127.0f);
        // The normal's y is its cosine with straight up, the sunlight expected here.
        EXPECT_NEAR(got.sunlight_intensity, normal.y, 1.0f / 127.0f);
        EXPECT_GE(got.specular_intensity, 0.0f);
        // The highlight peaks at 0.15; the rest is slack for half float rounding.
        EXPECT_LE(got.specular_intensity, 0.1501f);
        // These two are assertions because the index addresses the map in the next statement.
        ASSERT_NE(got.index, NONE_HASHMAP_INDEX);
        ASSERT_LE(got.index, layout.slot_count_mask);
        const RadianceKey key{map[10 + layout.key_offset + 2 * got.index],
                              map[10 + layout.key_offset + 2 * got.index + 1]};
        // The hit voxel (on a face between two voxels, either one).
        const glm::uvec3 voxel = decode_key_voxel(key);
        EXPECT_EQ(voxel.y, 63u);
        // A hit lies at most 0.5 from the centre of its voxel along each axis; the extra 0.001
        // admits rounding on a shared face.
        EXPECT_NEAR(static_cast<float>(voxel.x) + 0.5f, at.x, 0.501f);
        EXPECT_NEAR(static_cast<float>(voxel.z) + 0.5f, at.z, 0.501f);
        // Comparing the whole key also covers the grid and the normal, which the decoded voxel
        // does not show.
        EXPECT_EQ(key, encode_radiance_key(voxel, kWorldGrid, normal));
        // Pixels on one voxel's face share its slot.
        const auto [it, fresh] = slots.try_emplace({voxel.x, voxel.y, voxel.z}, got.index);
        EXPECT_EQ(it->second, got.index);
      }
    // Keeps the count below from passing on a picture where every pixel landed in one voxel.
    EXPECT_GT(slots.size(), 1u);
    // One work-list entry per cell: as many as there are distinct voxels hit.
    EXPECT_EQ(map[8 + layout.worklist_count_index], slots.size());
    // In the narrow view the hit pixels outnumber the voxels by far: fewer than 768 / 4 = 192
    // slots are allowed.
    if (spread < 0.01f) {
      EXPECT_LT(slots.size(), 32u * 24u / 4);
    }
  }
}

TEST(PrimaryPass, AnEmissiveHitKeepsItsColourAndInsertsNoKey) {
  RayMarchedScene scene(32, 24);
  const std::uint32_t word = floor_word(8);
  scene.set_world(half_floor(word));
  scene.render();
  const std::vector<EncodedPrimaryPassOutput> pixels = scene.primary();
  const glm::vec3 color = voxel::brick::PackedVoxel::decode_color(word & 0xFFFu);
  std::uint32_t lit = 0;
  for (std::uint32_t y = 0; y < 24; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      const PrimaryPassOutput got = decode_primary_pass_output(pixels[y * 32 + x]);
      if (scene.direction(x, y).x >= 0.0f) continue;  // the sky, as above
      ++lit;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.color[c], color[c], 0.5f / 255.0f);
      // Apart from its colour an emissive pixel reads as a missed one, without slot, distance or
      // normal.
      EXPECT_EQ(got.index, NONE_HASHMAP_INDEX);
      EXPECT_EQ(got.distance, 0.0f);
      EXPECT_EQ(got.normal, glm::vec3(0.0f));
      EXPECT_EQ(got.sunlight_intensity, 0.0f);
      EXPECT_EQ(got.specular_intensity, 0.0f);
    }
  // Half of the 32 columns look towards negative x, so the loop cannot pass by skipping every
  // pixel.
  EXPECT_EQ(lit, 16u * 24u);
  const std::vector<std::uint32_t> map = scene.hashmap();
  EXPECT_EQ(map[8 + scene.layout().worklist_count_index], 0u);
}

// Which pixels march, with the depth texture all MAX_FLOAT but one texel at 0: a pixel with even x and y reads its
// own texel; the others the 2 x 2 texels from their own block and from the block before, clamped to the edges.
TEST(PrimaryPass, PixelsStartFromTheirOwnTexelOrTheNearestAround) {
  RayMarchedScene scene(32, 24);
  // This floor has no edge at x = 128, so a pixel that marches from depth 0 finds it, and a
  // missing index means that the march began too far away.
  scene.set_world(voxel::testkit::tree_from([](int, int y, int) { return y < 64 ? floor_word(0) : 0u; }));
  scene.set_view(0.01f);
  // The prepass runs alone here and the primary pass alone below, so that the depths written in
  // between are not overwritten.
  scene.render(true, false);
  // Whether the 2 x 2 texels from `texel` on include the target in the 16 x 12 depth texture.
  // Clamping comes before the comparison, so a block reaching past the edge reads the edge texel
  // again.
  auto reads = [](glm::ivec2 texel, glm::ivec2 target) {
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i)
        if (glm::clamp(texel + glm::ivec2(i, j), glm::ivec2(0), glm::ivec2(15, 11)) == target) return true;
    return false;
  };
  // Two opposite corners, where clamping matters, and a texel inside.
  for (glm::ivec2 target : {glm::ivec2(0, 0), glm::ivec2(3, 2), glm::ivec2(15, 11)}) {
    SCOPED_TRACE(::testing::Message() << "texel " << target.x << ", " << target.y);
    std::vector<float> depths(16 * 12, kMaxFloat);
    depths[target.y * 16 + target.x] = 0.0f;
    scene.gpu.queue().write_texture(scene.gpu.context().get<testing::PrepassTexture>()->texture().texture(), 0, 0,
                                    std::as_bytes(std::span(depths)));
    scene.render(false, true);
    const std::vector<EncodedPrimaryPassOutput> pixels = scene.primary();
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        const glm::ivec2 pixel(x, y);
        // 0 when both coordinates are even, else 1. Pixel (5, 4) reads the blocks from (2, 2) and
        // from (4, 3) >> 1 = (2, 1), and both contain texel (3, 2). Pixel (0, 1) gives (-1, 0) for
        // its second block, which the clamp brings back to the edge.
        const int s = std::max(x & 1, y & 1);
        const bool marched = s == 0 ? (pixel >> 1) == target
                                    : reads(pixel >> 1, target) || reads((pixel - glm::ivec2(s)) >> 1, target);
        EXPECT_EQ(pixels[y * 32 + x][1] != NONE_HASHMAP_INDEX, marched) << "pixel " << x << ", " << y;
      }
  }
}

TEST(PrimaryPass, FollowsTheTargetsWhenTheRenderSizeChanges) {
  RayMarchedScene scene(32, 24);
  scene.set_world(half_floor(floor_word(0)));
  scene.render();
  // Kept to show that the resize led to a new bind group and not to further use of the old one.
  const VkDescriptorSet before = scene.gpu.context().get<testing::Primary>()->bind_group().vk_set();
  // Neither side is a multiple of 8, so the last workgroups are partly filled: 2 x 1 groups for 13
  // x 7 pixels.
  scene.resize(13, 7);
  scene.set_view(0.0f);
  // The camera moves to x = 100, well over the floor's part below 128, and stays at y = 200, so
  // the distance is still 200 - 64 = 136.
  scene.properties.camera_position_max_unit_depth = {100.0f, 200.0f, 100.0f, 1e30f};
  scene.render();
  EXPECT_NE(scene.gpu.context().get<testing::Primary>()->bind_group().vk_set(), before);
  const std::vector<EncodedPrimaryPassOutput> pixels = scene.primary();
  ASSERT_EQ(pixels.size(), 13u * 7u);
  // Every ray goes straight down onto one voxel: one slot for all.
  for (const EncodedPrimaryPassOutput& pixel : pixels) {
    EXPECT_EQ(pixel[1], pixels[0][1]);
    EXPECT_NEAR(decode_primary_pass_output(pixel).distance, 136.0f, 0.0625f);
  }
  // Equal indices alone would also hold if every ray had missed.
  EXPECT_NE(pixels[0][1], NONE_HASHMAP_INDEX);
}

}  // namespace
}  // namespace graphics::pass::ray_marched
