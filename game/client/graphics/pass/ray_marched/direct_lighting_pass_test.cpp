#include "game/client/graphics/pass/ray_marched/direct_lighting_pass.h"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/lighting_test_fixture.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_key.h"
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

constexpr std::uint32_t kWorldGrid = 1024;
constexpr std::uint32_t kStone = 0x8000'0FFFu;
// Marks the table words the pass must leave alone.
constexpr std::uint32_t kUntouched = 0xA5A5'A5A5u;
constexpr glm::vec3 kUp{0, 1, 0};

// A visible surface cell: its voxel in voxels of its level (unwrapped), of the world grid or of an object.
struct Cell {
  glm::ivec3 voxel;
  std::uint32_t lod;
  glm::vec3 normal;
  std::uint32_t object = kWorldGrid;
};

// The slot the i-th listed cell takes: spread out, so words between them show stray writes.
std::uint32_t slot_of(std::size_t i) { return 3 + 7 * static_cast<std::uint32_t>(i); }

struct Scene {
  explicit Scene(GpuHarness& gpu, scene::RenderSize size = {8, 8}) : gpu(gpu), fixture(gpu, size) {
    gpu.context().flush(framework::InstallSystem::of<RayMarcher>());
  }

  RayMarcher& marcher() { return *gpu.context().get_mut<RayMarcher>(); }

  // A region of level `level` at grid cell `cell` (in regions of that level) whose voxel (x, y, z) of that level
  // is stone where solid(x, y, z) holds.
  template <class Solid>
  void place_region(std::uint32_t level, const glm::ivec3& cell, Solid&& solid) {
    const voxel::brick::BrickTree tree =
        voxel::testkit::tree_from([&](int x, int y, int z) { return solid(x, y, z) ? kStone : 0u; });
    ray_marcher::intersection_as::IntersectionAs as;
    as.size = {256, 256, 256};
    as.rebuild(tree);
    ray_marcher::SharedIntersectionAllocation allocation = marcher().upload_intersection(as.words).value();
    const std::uint32_t entry = allocation->byte_offset() / 4 + as.root;
    held.push_back(std::move(allocation));
    const glm::ivec3 corner = cell * (256 << level);
    const glm::ivec3 index = cell & 15;
    slots[level][ray_marcher::grid_index(0, index.x, index.y, index.z)] = {corner, true, entry};
    windows[level] = world::IAxisAlignedBoundingBox(corner, corner + glm::ivec3(256 << level));
  }

  // Object `id` unrotated, its voxel (0, 0, 0) at `corner` of the world.
  void place_object(std::uint32_t id, const glm::vec3& corner) { objects.push_back({id, corner}); }

  // Lists `cells` in this frame's work list, runs the hash map's maintenance and the pass as a frame records them,
  // and returns the direct-light table (every other word starts as kUntouched). `arguments`, when given, replace the
  // pass's indirect dispatch arguments.
  std::vector<std::uint32_t> run(const std::vector<Cell>& cells, glm::vec3 light_color, glm::vec3 light_direction,
                                 glm::vec3 camera, std::optional<std::array<std::uint32_t, 3>> arguments = {}) {
    marcher().write_grid({GridLevel{windows[0], slots[0]}, GridLevel{windows[1], slots[1]},
                          GridLevel{windows[2], slots[2]}});
    gpu.context().flush(FramePrepare{});
    for (const auto& [id, corner] : objects) {
      // Rows of the world-to-object transform (translation in w), then the unused bounds.
      const std::array<glm::vec4, 4> entry{glm::vec4(1, 0, 0, -corner.x), glm::vec4(0, 1, 0, -corner.y),
                                           glm::vec4(0, 0, 1, -corner.z), glm::vec4(0)};
      gpu.queue().write_buffer(marcher().object_buffer().buffer(), 64 * id, std::as_bytes(std::span(entry)));
    }
    std::vector<std::uint32_t> listed;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const Cell& c = cells[i];
      const RadianceKey key = encode_radiance_key(glm::uvec3(c.voxel), c.object | c.lod << 11, c.normal);
      fixture.write_key(slot_of(i), key[0], key[1]);
      listed.push_back(slot_of(i));
    }
    fixture.write_worklist(listed);
    fixture.write_previous_worklist(std::vector<std::uint32_t>(fixture.capacity(), kUntouched));
    fixture.properties().lighting.directional_light_color_ambient_intensity = glm::vec4(light_color, 0.5f);
    fixture.properties().lighting.directional_light_direction = glm::vec4(light_direction, 0);
    fixture.properties().camera_position_max_unit_depth = glm::vec4(camera, 0);
    fixture.write_properties();
    DirectLightingResources pass(gpu.device(), fixture.map(), fixture.properties_buffer(),
                                 marcher().bind_group_layout());
    if (arguments) {
      // Sized by the maintenance first, then replaced before the pass runs.
      EXPECT_TRUE(fixture.run([&](hal::gpu::CommandEncoder& encoder) { fixture.map().record_maintenance(encoder); }));
      gpu.queue().write_buffer(fixture.map().dispatch_buffer(), 16, std::as_bytes(std::span(*arguments)));
    }
    EXPECT_TRUE(fixture.run([&](hal::gpu::CommandEncoder& encoder) {
      if (!arguments) fixture.map().record_maintenance(encoder);
      pass.record(encoder, marcher().bind_group(), fixture.map());
    })) << "the pass did not finish";
    return fixture.previous_worklist();
  }

  GpuHarness& gpu;
  LightingFixture fixture;
  std::vector<ray_marcher::SharedIntersectionAllocation> held;
  std::vector<std::pair<std::uint32_t, glm::vec3>> objects;
  std::array<std::vector<GridSlot>, ray_marcher::kGridLevels> slots{
      std::vector<GridSlot>(ray_marcher::kGridCellsPerLevel), std::vector<GridSlot>(ray_marcher::kGridCellsPerLevel),
      std::vector<GridSlot>(ray_marcher::kGridCellsPerLevel)};
  std::array<world::IAxisAlignedBoundingBox, ray_marcher::kGridLevels> windows{};
};

// The table expected when cell i of the list gets word expected[i].
std::vector<std::uint32_t> table(std::uint32_t capacity, const std::vector<std::uint32_t>& expected) {
  std::vector<std::uint32_t> words(capacity, kUntouched);
  for (std::size_t i = 0; i < expected.size(); ++i) words[slot_of(i)] = expected[i];
  return words;
}

// A level-1 region whose floor tops out at full-resolution height 101, under an overhang (heights 160-163) over
// full-resolution x < 200. Upward floor cells at both levels of detail, each once under the overhang and once in
// the open, with a light that leans towards +x and +z.
constexpr glm::vec3 kColor{1.5f, 0.5f, 0.25f};
constexpr glm::vec3 kSlantedLight{0.2f, 1.0f, 0.1f};
constexpr std::uint32_t kClampedColor = 255u | 128u << 8 | 64u << 16;  // floor(0.5 + 255 clamp(c, 0, 1))

std::vector<std::uint32_t> overhang_table(const glm::ivec3& region) {
  GpuHarness gpu;
  Scene scene(gpu);
  scene.place_region(1, region, [](int x, int y, int) { return y <= 50 || (y >= 80 && y <= 81 && x < 100); });
  const glm::ivec3 full = region * 512;
  const glm::ivec3 half = region * 256;
  return scene.run({{full + glm::ivec3(100, 101, 256), 0, kUp},
                    {full + glm::ivec3(300, 101, 256), 0, kUp},
                    {half + glm::ivec3(50, 50, 128), 1, kUp},
                    {half + glm::ivec3(150, 50, 128), 1, kUp}},
                   kColor, kSlantedLight, glm::vec3(full) + glm::vec3(200, 130, 256));
}

TEST(DirectLightingPass, AnOverhangShadowsAndTheOpenGetsTheClampedColour) {
  EXPECT_EQ(overhang_table({0, 0, 0}), table(64, {0, kClampedColor, 0, kClampedColor}));
}

TEST(DirectLightingPass, FarFromTheOriginTheTableIsTheSame) {
  // Keys keep the voxel modulo 4096 while level-1 regions repeat every 8192 voxels: a shadow ray that climbed from
  // a level-0 start at the wrapped position would find no overhang.
  const std::vector<std::uint32_t> near_origin = overhang_table({0, 0, 0});
  for (const glm::ivec3 region : {glm::ivec3(11, 0, 0), glm::ivec3(-5, 0, 0), glm::ivec3(0, 0, 11)}) {
    SCOPED_TRACE(::testing::Message() << "region " << region.x << " " << region.z);
    EXPECT_EQ(overhang_table(region), near_origin);
  }
}

TEST(DirectLightingPass, TheRayStartsAtTheVoxelAcrossTheFace) {
  // A level-0 floor up to height 100 and a ledge at height 102 from x = 110 on leave one open row of voxels at
  // height 101. A light along +x reaches only rays that start in that row: across an upward face of the floor and
  // across a downward face of the ledge, never from the cell's own voxel or two voxels away.
  GpuHarness gpu;
  Scene scene(gpu);
  scene.place_region(0, {0, 0, 0}, [](int x, int y, int) { return y <= 100 || (y == 102 && x >= 110); });
  const std::vector<std::uint32_t> words =
      scene.run({{{100, 100, 128}, 0, kUp}, {{120, 102, 128}, 0, -kUp}, {{100, 99, 128}, 0, kUp}},
                glm::vec3(1.0f), {1, 0, 0}, {128, 110, 128});
  EXPECT_EQ(words, table(64, {0x00FF'FFFFu, 0x00FF'FFFFu, 0}));
}

TEST(DirectLightingPass, AnObjectsCellStartsAtItsPlaceInTheWorld) {
  // The same upward cell of two objects, one placed under an overhang and one in the open; untransformed, both
  // rays would start inside the floor.
  GpuHarness gpu;
  Scene scene(gpu);
  scene.place_region(0, {0, 0, 0}, [](int x, int y, int) { return y <= 100 || (y >= 140 && y <= 141 && x < 100); });
  scene.place_object(3, {50, 81, 40});
  scene.place_object(7, {150, 81, 40});
  const std::vector<std::uint32_t> words =
      scene.run({{{4, 20, 6}, 0, kUp, 3}, {{4, 20, 6}, 0, kUp, 7}}, glm::vec3(1.0f), kUp, {128, 110, 128});
  EXPECT_EQ(words, table(64, {0, 0x00FF'FFFFu}));
}

TEST(DirectLightingPass, EveryRowOfWorkgroupsLightsItsOwnEntries) {
  // A work list too long for one row of workgroups (past 64 x 65535 entries) is dispatched in rows; here 70 open
  // cells in two rows of one workgroup, each entry lit once.
  GpuHarness gpu;
  Scene scene(gpu, {32, 16});
  scene.place_region(0, {0, 0, 0}, [](int, int y, int) { return y <= 100; });
  std::vector<Cell> cells;
  for (int i = 0; i < 70; ++i) cells.push_back({{i, 100, 128}, 0, kUp});
  const std::vector<std::uint32_t> words =
      scene.run(cells, glm::vec3(1.0f), kUp, {128, 110, 128}, std::array<std::uint32_t, 3>{1, 2, 1});
  EXPECT_EQ(words, table(512, std::vector<std::uint32_t>(70, 0x00FF'FFFFu)));
}

TEST(DirectLightingPass, AnEmptyWorkListWritesNothing) {
  GpuHarness gpu;
  Scene scene(gpu);
  scene.place_region(0, {0, 0, 0}, [](int, int y, int) { return y <= 100; });
  EXPECT_EQ(scene.run({}, glm::vec3(1.0f), kUp, {128, 110, 128}), table(64, {}));
}

}  // namespace
}  // namespace graphics::pass::ray_marched
