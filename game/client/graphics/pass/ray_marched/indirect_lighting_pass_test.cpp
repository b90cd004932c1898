#include "game/client/graphics/pass/ray_marched/indirect_lighting_pass.h"

#include <cmath>
#include <optional>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/hemisphere_noise.h"
#include "game/client/graphics/pass/ray_marched/lighting_test_fixture.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/voxel/testing/trees.h"

namespace graphics::pass::ray_marched {
namespace {

using graphics::testing::GpuHarness;
using ray_marcher::GridLevel;
using ray_marcher::GridSlot;
using ray_marcher::RayMarcher;
using testing::LightingFixture;
using testing::PrimaryPixel;

constexpr float kAmbient = 0.6f;
constexpr std::uint32_t kSlot = 5;
constexpr std::uint32_t kWorldGrid = 1024;
constexpr std::uint32_t kStone = 0x8000'0FFFu;
constexpr std::uint32_t kLight = 0x8800'0F84u;  // substance 8, colour (4, 8, 15) of 15

// A world of level-1 regions and an upward surface cell at level 0 whose key the primary pixels name; the even
// pixel of every block but the last shows it, the last block shows the sky.
struct Scene {
  explicit Scene(GpuHarness& gpu) : gpu(gpu), fixture(gpu, {8, 8}) {
    gpu.context().flush(framework::InstallSystem::of<RayMarcher>());
  }

  RayMarcher& marcher() { return *gpu.context().get_mut<RayMarcher>(); }

  // A level-1 region at cell `cell` whose voxels at full-resolution height `ceiling` and above are `word`.
  void place_ceiling(const glm::ivec3& cell, int ceiling, std::uint32_t word) {
    const voxel::brick::BrickTree tree =
        voxel::testkit::tree_from([&](int, int y, int) { return 2 * y >= ceiling ? word : 0u; });
    ray_marcher::intersection_as::IntersectionAs as;
    as.size = {256, 256, 256};
    as.rebuild(tree);
    ray_marcher::SharedIntersectionAllocation allocation = marcher().upload_intersection(as.words).value();
    const std::uint32_t entry = allocation->byte_offset() / 4 + as.root;
    held.push_back(std::move(allocation));
    const glm::ivec3 corner = cell * 512;
    const glm::ivec3 index = cell & 15;
    slots[1][ray_marcher::grid_index(0, index.x, index.y, index.z)] = {corner, true, entry};
    windows[1] = world::IAxisAlignedBoundingBox(corner, corner + glm::ivec3(512));
  }

  // Runs the pass with the surface cell at level-0 voxel `voxel` (normal +y) and the camera next to it; returns
  // radiance texture A, which starts as 7 everywhere.
  std::vector<glm::vec4> run(const glm::ivec3& voxel, std::uint32_t layer) {
    marcher().write_grid({GridLevel{windows[0], slots[0]}, GridLevel{windows[1], slots[1]},
                          GridLevel{windows[2], slots[2]}});
    gpu.context().flush(FramePrepare{});
    const glm::uvec3 wrapped = glm::uvec3(voxel) & 0xfffu;
    fixture.write_key(kSlot, wrapped.x | wrapped.y << 12 | 5u << 24 | 0x8000'0000u,
                      wrapped.z | kWorldGrid << 12 | 0x8000'0000u);
    std::vector<PrimaryPixel> pixels(64, PrimaryPixel{kSlot, {0, 1, 0}, 20.0f});
    pixels[6 * 8 + 6] = PrimaryPixel{};
    fixture.write_primary(pixels);
    fixture.write_radiance_a(std::vector<glm::vec3>(16, glm::vec3(7.0f)));
    fixture.properties().lighting.directional_light_color_ambient_intensity = {1, 1, 1, kAmbient};
    fixture.properties().camera_position_max_unit_depth = glm::vec4(glm::vec3(voxel) + glm::vec3(3, 20, -4), 0);
    fixture.properties().indirect_array_sample_offset_dither = {layer, 0, 0, 0};
    fixture.write_properties();
    IndirectLightingResources pass(gpu.device(), gpu.queue(), fixture.map(), fixture.properties_buffer(),
                                   marcher().bind_group_layout());
    EXPECT_TRUE(fixture.run([&](hal::gpu::CommandEncoder& encoder) {
      pass.record(encoder, marcher().bind_group(), fixture.map());
    })) << "the pass did not finish";
    return fixture.read_radiance(fixture.map().radiance_texture_a().texture());
  }

  GpuHarness& gpu;
  LightingFixture fixture;
  std::vector<ray_marcher::SharedIntersectionAllocation> held;
  std::array<std::vector<GridSlot>, ray_marcher::kGridLevels> slots{
      std::vector<GridSlot>(ray_marcher::kGridCellsPerLevel), std::vector<GridSlot>(ray_marcher::kGridCellsPerLevel),
      std::vector<GridSlot>(ray_marcher::kGridCellsPerLevel)};
  std::array<world::IAxisAlignedBoundingBox, ray_marcher::kGridLevels> windows{};
};

// The noise direction (around +y) of texel p of a layer, as the shader decodes it.
glm::vec3 noise_direction(glm::uvec2 p, std::uint32_t layer) {
  static const std::vector<std::uint8_t> texels = hemisphere_noise_texels();
  const std::size_t at = 4 * ((std::size_t{layer} * 128 + (p.y & 127)) * 128 + (p.x & 127));
  return glm::normalize(
      glm::vec3(2 * texels[at] / 255.0f - 1, texels[at + 1] / 255.0f, 2 * texels[at + 2] / 255.0f - 1));
}

// A layer whose samples for the 3 x 3 blocks with a surface all climb steeply enough to meet a ceiling 0.8 voxels
// above the origin within three voxels (where the occlusion floor of 1 % holds) before leaving the region sideways.
std::uint32_t steep_layer() {
  for (std::uint32_t layer = 0; layer < 8; ++layer) {
    bool steep = true;
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 4; ++x) steep = steep && noise_direction({x, y}, layer).y > 0.3f;
    if (steep) return layer;
  }
  ADD_FAILURE() << "no layer has only steep samples in its first 4 x 4 texels";
  return 0;
}

// Every block but the sky block (3, 3) holds `value(direction) * pdf`; the sky block keeps its 7.
void expect_texels(const std::vector<glm::vec4>& texels, std::uint32_t layer, glm::vec3 value) {
  ASSERT_EQ(texels.size(), 16u);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(::testing::Message() << "block " << x << " " << y);
      const glm::vec4 t = texels[4 * y + x];
      if (x == 3 && y == 3) {
        EXPECT_EQ(t, glm::vec4(7, 7, 7, 0)) << "the sky block was written";
        continue;
      }
      const glm::vec3 v = noise_direction({x, y}, layer);
      const HemisphereSample sample = random_hemisphere_vector({0, 1, 0}, v);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(t[c], value[c] * sample.pdf, 2e-3f * (1 + value[c] * sample.pdf));
      EXPECT_EQ(t.w, 0.0f);
    }
}

TEST(IndirectLightingPass, AnOpenSurfaceGathersTheSky) {
  GpuHarness gpu;
  Scene scene(gpu);
  expect_texels(scene.run({384, 101, 256}, 3), 3, glm::vec3(kAmbient));
}

TEST(IndirectLightingPass, ANearOccluderLeavesOnePercent) {
  GpuHarness gpu;
  Scene scene(gpu);
  scene.place_ceiling({0, 0, 0}, 104, kStone);
  const std::uint32_t layer = steep_layer();
  expect_texels(scene.run({384, 101, 256}, layer), layer, glm::vec3(0.01f * kAmbient));
}

TEST(IndirectLightingPass, ALightGivesThreeTimesItsColour) {
  GpuHarness gpu;
  Scene scene(gpu);
  scene.place_ceiling({0, 0, 0}, 104, kLight);
  const std::uint32_t layer = steep_layer();
  const glm::vec3 colour = glm::pow(glm::vec3(4, 8, 15) / 15.0f, glm::vec3(2.2f));
  expect_texels(scene.run({384, 101, 256}, layer), layer, 3.0f * colour);
}

TEST(IndirectLightingPass, FarFromTheOriginTheCellIsFoundAgain) {
  // At x = 6016 the key keeps 6016 AND 4095 = 1920; level-1 regions repeat only every 8192 voxels, so a ray from
  // x = 1920 would find no ceiling and see the sky.
  const std::uint32_t layer = steep_layer();
  std::optional<std::vector<glm::vec4>> near_origin;
  for (const glm::ivec3 cell : {glm::ivec3(0, 0, 0), glm::ivec3(11, 0, 0), glm::ivec3(-5, 0, 0)}) {
    SCOPED_TRACE(::testing::Message() << "region " << cell.x);
    GpuHarness gpu;
    Scene scene(gpu);
    scene.place_ceiling(cell, 104, kStone);
    const std::vector<glm::vec4> texels = scene.run(cell * 512 + glm::ivec3(384, 101, 256), layer);
    expect_texels(texels, layer, glm::vec3(0.01f * kAmbient));
    if (!near_origin) near_origin = texels;
    EXPECT_EQ(texels, *near_origin);
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
