// The shader library on lavapipe: its small functions on their edge cases, and the world march over grids and
// intersection structures of real brick trees, uploaded through the RayMarcher, against the C++ port ray by ray.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/ray_marcher/testing/march_kernel.h"
#include "game/client/graphics/ray_marcher/testing/reference_march.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/voxel/testing/trees.h"
#include "graphics_ray_marcher_testing_shaders.h"

namespace graphics::ray_marcher {
namespace {

using graphics::testing::GpuHarness;
using intersection_as::IntersectionAs;
using testing::MarchKernel;
using testing::MarchResult;
using testing::Ray;
namespace kernels = testing::kernels;

constexpr float kMaxFloat = std::numeric_limits<float>::max();

template <class T>
std::vector<T> as_vector(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A RayMarcher on lavapipe with a CPU copy of what it uploaded, for the C++ port.
struct World {
  World() { gpu.context().flush(framework::InstallSystem::of<RayMarcher>()); }

  framework::RefMut<RayMarcher> marcher() { return gpu.context().get_mut<RayMarcher>(); }

  // Uploads the tree's structure; returns the grid entry pointer of its root (0 for an empty tree).
  std::uint32_t upload(const voxel::brick::BrickTree& tree) {
    IntersectionAs as;
    as.size = {256, 256, 256};
    as.rebuild(tree);
    SharedIntersectionAllocation allocation = marcher()->upload_intersection(as.words).value();
    const std::uint32_t first_word = allocation->byte_offset() / 4;
    if (reference.words.size() < first_word + as.word_count()) reference.words.resize(first_word + as.word_count());
    for (std::uint32_t w = 0; w < as.word_count(); ++w) reference.words[first_word + w] = as.word(w);
    held.push_back(std::move(allocation));
    return as.root == intersection_as::EMPTY_INTERSECTION_POINTER ? 0 : first_word + as.root;
  }

  // Enters a region of level `level` at cell coordinate `cell`, and widens that level's window to hold it.
  void place(std::uint32_t level, const glm::ivec3& cell, std::uint32_t entry_pointer) {
    const glm::ivec3 corner = cell * (256 << level);
    const glm::ivec3 index = cell & 15;
    slots[level][grid_index(0, index.x, index.y, index.z)] = {corner, true, entry_pointer};
    world::IAxisAlignedBoundingBox& window = windows[level];
    const glm::ivec3 end = corner + glm::ivec3(256 << level);
    window = window.is_empty() ? world::IAxisAlignedBoundingBox(corner, end)
                               : world::IAxisAlignedBoundingBox(glm::min(window.min, corner), glm::max(window.max, end));
  }

  // Writes the grid, runs FramePrepare and marches every command on the GPU.
  std::vector<MarchResult> march(const std::vector<testing::Ray>& rays, std::uint32_t start_lod = 0,
                                 const testing::MarchOptions& options = {}) {
    marcher()->write_grid({GridLevel{windows[0], slots[0]}, GridLevel{windows[1], slots[1]},
                           GridLevel{windows[2], slots[2]}});
    gpu.context().flush(FramePrepare{});
    struct Input {
      glm::vec4 position_end;
      glm::vec4 direction;
      glm::uvec4 options;
      glm::uvec4 through;
      glm::uvec4 start_voxel;
    };
    std::vector<Input> inputs;
    for (const testing::Ray& ray : rays) {
      std::uint32_t unit_depth;
      std::memcpy(&unit_depth, &options.max_unit_depth, 4);
      // march_through starts from the command's voxel and level of detail (the world object at start_lod).
      const glm::uvec3 start_voxel(testing::integer_floor(ray.position));
      inputs.push_back({glm::vec4(ray.position, kMaxFloat), glm::vec4(ray.direction, 0.0f),
                        {start_lod, options.enable_max_unit_depth ? 1u : 0u, unit_depth, through_mode ? 1u : 0u},
                        {options.through_mask, options.through_masked_tag, 1024u | (start_lod << 11), 0u},
                        glm::uvec4(start_voxel, 0u)});
    }
    const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(inputs)));
    const hal::gpu::Buffer output =
        gpu.device().create_buffer("Outputs", 32 * rays.size(), hal::gpu::kUsageStorage);
    const MarchKernel kernel(gpu.device(), kernels::march_rays_comp, marcher()->bind_group_layout());
    kernel.run(gpu, marcher()->bind_group(), input, output, {(rays.size() + 63) / 64, 1, 1});
    const std::vector<glm::uvec4> words = as_vector<glm::uvec4>(gpu.read(output));
    std::vector<MarchResult> results;
    for (std::size_t i = 0; i < rays.size(); ++i) {
      MarchResult result;
      result.tag = words[2 * i].x;
      std::memcpy(&result.distance, &words[2 * i].y, 4);
      result.object_lod = words[2 * i].z;
      result.voxel = glm::uvec3(words[2 * i + 1]);
      results.push_back(result);
    }
    return results;
  }

  MarchResult expected(const testing::Ray& ray, std::uint32_t start_lod = 0,
                       const testing::MarchOptions& options = {}) {
    reference.grid = &marcher()->grid();
    if (reference.words.size() < 4096) reference.words.resize(4096);
    if (through_mode) {
      return testing::reference_march_through(reference, ray, kMaxFloat, 1024u | (start_lod << 11),
                                              glm::uvec3(testing::integer_floor(ray.position)), options.through_mask,
                                              options.through_masked_tag);
    }
    return testing::reference_march(reference, ray, kMaxFloat, start_lod, options);
  }

  bool through_mode = false;  // march_through instead of march

  GpuHarness gpu;
  testing::MarchWorld reference;
  std::vector<SharedIntersectionAllocation> held;
  std::array<std::vector<GridSlot>, kGridLevels> slots{std::vector<GridSlot>(kGridCellsPerLevel),
                                                      std::vector<GridSlot>(kGridCellsPerLevel),
                                                      std::vector<GridSlot>(kGridCellsPerLevel)};
  std::array<world::IAxisAlignedBoundingBox, kGridLevels> windows{};
};

constexpr std::uint32_t kVoxel = 0x8000'0FFFu;
constexpr std::uint32_t kOther = 0x8000'0ABCu;

voxel::brick::BrickTree one_voxel_tree(const glm::ivec3& at, std::uint32_t word) {
  return voxel::testkit::tree_from([&](int x, int y, int z) { return glm::ivec3(x, y, z) == at ? word : 0u; });
}

voxel::brick::BrickTree solid_tree(std::uint32_t word) {
  return voxel::testkit::tree_from([&](int, int, int) { return word; });
}

std::string describe(const MarchResult& r) {
  return "tag " + std::to_string(r.tag) + " distance " + std::to_string(r.distance) + " voxel (" +
         std::to_string(r.voxel.x) + ", " + std::to_string(r.voxel.y) + ", " + std::to_string(r.voxel.z) +
         ") object_lod " + std::to_string(r.object_lod);
}

TEST(MarchShader, SmallFunctionsOnTheirEdgeCases) {
  GpuHarness gpu;
  gpu.context().flush(framework::InstallSystem::of<RayMarcher>());
  {
    // Grid texels the read_grid cases land on: x 15 and x 0 at level 0, and level 2 at z + 32.
    std::vector<GridSlot> level0(kGridCellsPerLevel), level1(kGridCellsPerLevel), level2(kGridCellsPerLevel);
    level0[grid_index(0, 15, 0, 0)] = {{-256, 0, 0}, true, 1500};
    level1[grid_index(0, 15, 0, 0)] = {{-512, 0, 0}, true, 1501};
    level2[grid_index(0, 15, 0, 0)] = {{-1024, 0, 0}, true, 1502};
    const world::IAxisAlignedBoundingBox everywhere({-4096, -4096, -4096}, {4096, 4096, 4096});
    gpu.context().get_mut<RayMarcher>()->write_grid(
        {GridLevel{everywhere, level0}, GridLevel{everywhere, level1}, GridLevel{everywhere, level2}});
    gpu.context().flush(FramePrepare{});
  }
  struct Inputs {
    std::uint32_t words[16];
    glm::vec4 vectors[10];
  } in{};
  const std::uint32_t encoded = 0x3F2A'1500u;
  const std::uint32_t words[16] = {encoded, 0xFFFF'FFFFu, 0xFFFF'FFFFu, 40, 0, 40, 1024, 2, 4096 * 3 + 5, 3, 4,
                                   0xFFFF'FFFFu, 0,           0,          0x7E00'0FFFu, 0x00FF'F000u};
  std::memcpy(in.words, words, sizeof(words));
  in.vectors[0] = {180, 0, 0, 0};
  in.vectors[1] = {255, 255, 255, 0};
  in.vectors[2] = {1, 2, 3, 0};
  in.vectors[3] = {256 + 180, 512, 1024, 0};  // only the low 8 bits count
  in.vectors[4] = {1, 1, 0, 0};
  in.vectors[5] = {1, 1, 1, 0};
  in.vectors[6] = {0, 1, 1, 0};
  in.vectors[7] = {0, -0.5f, 2, 0};
  in.vectors[8] = {-20, -15, -25, 0};
  in.vectors[9] = {0.5f, 1, 0.25f, 0};
  {
    // Object 5 (std140, 64 bytes each): world to object swaps x and y and adds (10, 20, 30); bounds 2..9 per axis.
    struct ObjectEntry {
      glm::vec4 transform[3];
      glm::uvec4 intersection_pointer_bounds;
    } entry{{{0, 1, 0, 10}, {1, 0, 0, 20}, {0, 0, 1, 30}}, {4242, 2 | 9 << 16, 2 | 9 << 16, 2 | 9 << 16}};
    static_assert(sizeof(ObjectEntry) == 64);
    gpu.queue().write_buffer(gpu.context().get<RayMarcher>()->object_buffer().buffer(), 5 * 64,
                             std::as_bytes(std::span(&entry, 1)));
  }

  const MarchKernel kernel(gpu.device(), kernels::march_library_comp,
                           gpu.context().get<RayMarcher>()->bind_group_layout());
  const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(&in, 1)));
  const hal::gpu::Buffer output = gpu.device().create_buffer("Outputs", 64 * 4 + 8 * 16, hal::gpu::kUsageStorage);
  kernel.run(gpu, gpu.context().get<RayMarcher>()->bind_group(), input, output, {1, 1, 1});
  const std::vector<std::byte> bytes = gpu.read(output);
  const std::vector<std::uint32_t> r = as_vector<std::uint32_t>(bytes);
  std::vector<glm::vec4> decoded(8);
  ASSERT_GE(bytes.size(), 256 + 8 * sizeof(glm::vec4));
  std::memcpy(decoded.data(), bytes.data() + 256, 8 * sizeof(glm::vec4));

  struct Case {
    const char* what;
    std::uint32_t slot;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"encode_position (180, 0, 0)", 0, 0x0203'0100u},
      {"encode_position (255, 255, 255)", 1, 0x3F3F'3F3Fu},
      {"encode_position (1, 2, 3)", 2, 0x39u},
      {"encode_position reads the low 8 bits", 3, 0x0203'0100u},
      {"decode_entry_index level 0", 4, 0x00u},
      {"decode_entry_index level 1", 5, 0x15u},
      {"decode_entry_index level 2", 6, 0x2Au},
      {"decode_entry_index level 3", 7, 0x3Fu},
      {"pop_index full mask at 40", 8, 40},
      {"pop_index at 0", 9, 0},
      {"bit_set full mask at 40", 11, 1},
      {"pack_object_lod (1024, 2)", 14, 0x1400u},
      {"object of it", 15, 1024},
      {"lod of it", 16, 2},
      {"min index (1, 1, 0)", 17, 2},
      {"min index (1, 1, 1)", 18, 0},
      {"max index (0, 1, 1)", 22, 1},
      {"max index (1, 1, 0)", 20, 0},
      {"SLICE_INCREMENT", 23, 4096 * 2 + 6},
      {"+x from 3 leaves the node", 24, 1},
      {"+x from 3 lands on 4", 25, 4},
      {"+x steps the entry index by 1", 26, 21},
      {"-x from 4 leaves the node", 28, 1},
      {"-x from 4 lands on 3", 29, 3},
      {"-x steps the entry index back by 1", 30, 19},
      {"read_grid x = -1 at level 0: texel x 15", 32, 1500},
      {"read_grid x = -1 at level 1", 34, 1501},
      {"read_grid x = -1 at level 2: z + 32", 36, 1502},
      {"object slice of a texel", 33, 0},
      {"decode_substance", 38, 0x7E},
      {"octant of (0, -0.5, 2): x counts as positive", 39, 0x5},
      {"object command's intersection pointer", 40, 4242},
  };
  for (const Case& c : cases) EXPECT_EQ(r[c.slot], c.expected) << c.what;

  // A mask with only bits 0-31 set: pop_index at 40 is 32.
  std::uint32_t half_words[16];
  std::memcpy(half_words, words, sizeof(words));
  half_words[1] = 0xFFFF'FFFFu;
  half_words[2] = 0;
  half_words[9] = 4;   // +x from 4 to 5 stays inside the node
  half_words[11] = 4096;  // x = 4,096 reads texel x 0 (empty)
  std::memcpy(in.words, half_words, sizeof(half_words));
  const hal::gpu::Buffer second = gpu.upload(std::as_bytes(std::span(&in, 1)));
  kernel.run(gpu, gpu.context().get<RayMarcher>()->bind_group(), second, output, {1, 1, 1});
  const std::vector<std::uint32_t> r2 = as_vector<std::uint32_t>(gpu.read(output));
  EXPECT_EQ(r2[8], 32u) << "pop_index of bits 0-31 at 40";
  EXPECT_EQ(r2[11], 0u) << "bit_set of bits 0-31 at 40";
  EXPECT_EQ(r2[24], 0u) << "+x from 4 to 5 stays in the node";
  EXPECT_EQ(r2[25], 5u);
  EXPECT_EQ(r2[32], EMPTY_INTERSECTION_POINTER) << "x = 4,096 reads texel x 0";

  // decode_color: 0x7E000FFF -> (1, 1, 1), 0x00FFF000 -> (0, 0, 0); normals (0, 0) and (63, 63) -> (0, 0, -1).
  EXPECT_EQ(decoded[0], glm::vec4(1, 1, 1, 0));
  EXPECT_EQ(decoded[1], glm::vec4(0, 0, 0, 0));
  for (int i : {2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(decoded[i].x, 0.0f, 1e-6f);
    EXPECT_NEAR(decoded[i].y, 0.0f, 1e-6f);
    EXPECT_NEAR(decoded[i].z, -1.0f, 1e-6f);
  }
  // The object's ray, clipped to its box [2, 10): it enters across x = 2 at 7 and leaves across x = 10 at 15.
  EXPECT_EQ(decoded[4], glm::vec4(-5, 0, 5, 7));
  EXPECT_EQ(decoded[5], glm::vec4(1, 0.5f, 0.25f, 15));
  EXPECT_EQ(decoded[6], glm::vec4(-20, -15, -25, 0));
}

void expect_same(const MarchResult& gpu, const MarchResult& cpu, const std::string& what) {
  EXPECT_TRUE(gpu == cpu) << what << "\n  GPU: " << describe(gpu) << "\n  CPU: " << describe(cpu);
}

TEST(MarchShader, WithEveryTexelEmptyNothingIsHit) {
  World world;
  const std::vector<Ray> rays = {{{0.5f, 0.5f, 0.5f}, {1, 0, 0}}, {{-1e6f, 3, 7}, {0.3f, -0.2f, 1}}};
  const std::vector<MarchResult> results = world.march(rays);
  for (std::size_t i = 0; i < rays.size(); ++i) {
    EXPECT_EQ(results[i].tag, 0u);
    EXPECT_EQ(results[i].distance, kMaxFloat);
    expect_same(results[i], world.expected(rays[i]), "ray " + std::to_string(i));
  }
}

TEST(MarchShader, HitsOneVoxelAndASolidChunk) {
  World world;
  world.place(0, {0, 0, 0}, world.upload(one_voxel_tree({5, 6, 7}, kVoxel)));
  world.place(0, {1, 0, 0}, world.upload(solid_tree(kOther)));
  const std::vector<Ray> rays = {
      {{5.5f, 6.5f, 200.5f}, {0, 0, -1}},      // straight down z onto the voxel
      {{5.25f, 6.75f, 7.5f}, {0, 0, 1}},       // starting inside it
      {{20.5f, 100.5f, 100.5f}, {1, 0, 0}},    // across the empty chunk into the solid one
      {{250.5f, 3.5f, 3.5f}, {1, 0.01f, 0}},   // right at the boundary
  };
  const std::vector<MarchResult> results = world.march(rays);
  EXPECT_EQ(results[0].tag, kVoxel);
  EXPECT_EQ(results[0].voxel, glm::uvec3(5, 6, 7));
  EXPECT_FLOAT_EQ(results[0].distance, 200.5f - 8.0f);
  EXPECT_EQ(results[0].object_lod, 1024u);
  EXPECT_EQ(results[1].tag, kVoxel);
  EXPECT_EQ(results[1].distance, 0.0f);
  EXPECT_EQ(results[2].tag, kOther);
  EXPECT_EQ(results[2].voxel, glm::uvec3(256, 100, 100));
  EXPECT_FLOAT_EQ(results[2].distance, 256.0f - 20.5f);
  EXPECT_EQ(results[3].tag, kOther);
  for (std::size_t i = 0; i < rays.size(); ++i) expect_same(results[i], world.expected(rays[i]), std::to_string(i));
}

TEST(MarchShader, PointerZeroIsCrossedAsEmptySpaceAtItsLevel) {
  World world;
  world.place(0, {0, 0, 0}, world.upload(voxel::brick::BrickTree()));  // no voxels: entry pointer 0
  world.place(0, {1, 0, 0}, world.upload(one_voxel_tree({0, 10, 10}, kVoxel)));
  // A level-1 region under both that would be hit if the ray fell to level 1.
  world.place(1, {0, 0, 0}, world.upload(solid_tree(kOther)));
  const Ray ray{{10.5f, 10.5f, 10.5f}, {1, 0, 0}};
  const MarchResult result = world.march({ray})[0];
  EXPECT_EQ(result.tag, kVoxel);
  EXPECT_EQ(result.voxel, glm::uvec3(256, 10, 10));
  EXPECT_EQ(result.object_lod, 1024u) << "still level 0";
  expect_same(result, world.expected(ray), "pointer 0");
}

TEST(MarchShader, AnEmptyTexelSendsTheRayToLevelOneForGood) {
  World world;
  // Level 0 holds only chunk (1, 0, 0), with a voxel the ray would hit; the ray starts in chunk (0, 0, 0), whose
  // texel is empty, so it continues at level 1 and never comes back.
  world.place(0, {1, 0, 0}, world.upload(one_voxel_tree({0, 10, 10}, kVoxel)));
  // Level 1, region (0, 0, 0) of 512 voxels stored at half resolution: one voxel at (200, 5, 5) in its units.
  world.place(1, {0, 0, 0}, world.upload(one_voxel_tree({200, 5, 5}, kOther)));
  const Ray ray{{10.5f, 10.5f, 10.5f}, {1, 0, 0}};
  const MarchResult result = world.march({ray})[0];
  EXPECT_EQ(result.tag, kOther);
  EXPECT_EQ(result.voxel, glm::uvec3(200, 5, 5)) << "in level-1 units";
  EXPECT_EQ(result.object_lod, 1024u | (1u << 11));
  EXPECT_FLOAT_EQ(result.distance, 400.0f - 10.5f);
  expect_same(result, world.expected(ray), "level 1");

  // Starting at level 1 by command reaches the same voxel; starting in the level-0 chunk hits the level-0 voxel.
  expect_same(world.march({ray}, 1)[0], world.expected(ray, 1), "start lod 1");
  const Ray inside{{300.5f, 10.5f, 10.5f}, {-1, 0, 0}};
  const MarchResult level0 = world.march({inside})[0];
  EXPECT_EQ(level0.tag, kVoxel);
  EXPECT_EQ(level0.voxel, glm::uvec3(256, 10, 10));
}

TEST(MarchShader, TheUnitDepthLimitStopsFarRays) {
  World world;
  world.place(0, {0, 0, 0}, world.upload(one_voxel_tree({5, 6, 7}, kVoxel)));
  testing::MarchOptions options;
  options.enable_max_unit_depth = true;
  options.max_unit_depth = 0.5f;
  const std::vector<Ray> rays = {{{5.5f, 6.5f, 200.5f}, {0, 0, -1}}, {{5.5f, 6.5f, 9.5f}, {0, 0, -1}}};
  const std::vector<MarchResult> results = world.march(rays, 0, options);
  for (std::size_t i = 0; i < rays.size(); ++i) {
    expect_same(results[i], world.expected(rays[i], 0, options), "ray " + std::to_string(i));
  }
  EXPECT_LT(results[0].distance, 200.5f - 8.0f) << "stopped before the voxel";
}

// Terrain chunks around the origin at level 0 with some holes (empty texels and empty regions), level-1 and level-2
// regions beyond, and random rays from inside: the GPU and the port agree on every one.
TEST(MarchShader, RandomRaysThroughTerrainMatchThePort) {
  World world;
  const std::uint32_t terrain = world.upload(voxel::testkit::terrain_chunk());
  const std::uint32_t random = world.upload(voxel::testkit::random_tree(7, 20));
  const std::uint32_t empty = world.upload(voxel::brick::BrickTree());
  for (int x = -1; x <= 1; ++x) {
    for (int y = -1; y <= 1; ++y) {
      for (int z = -1; z <= 1; ++z) {
        const int pick = (x + 1) * 9 + (y + 1) * 3 + (z + 1);
        if (pick % 7 == 3) continue;  // no region: the texel falls through to level 1
        world.place(0, {x, y, z}, pick % 5 == 1 ? empty : (pick % 2 == 0 ? terrain : random));
      }
    }
  }
  for (int x = -2; x <= 1; ++x) {
    for (int y = -2; y <= 1; ++y) {
      for (int z = -2; z <= 1; ++z) world.place(1, {x, y, z}, (x + y + z) % 2 == 0 ? terrain : random);
    }
  }
  for (int x = -3; x <= 2; ++x) {
    for (int z = -3; z <= 2; ++z) world.place(2, {x, -1, z}, terrain);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> position(-250.0f, 500.0f);
  std::normal_distribution<float> direction(0.0f, 1.0f);
  std::vector<Ray> rays;
  for (int i = 0; i < 2000; ++i) {
    Ray ray{{position(rng), position(rng), position(rng)}, {direction(rng), direction(rng), direction(rng)}};
    if (i % 10 == 0) ray.direction.y = 0.0f;  // axis-parallel components divide by zero
    if (i % 10 == 5) ray.direction.x = -0.0f;  // and a negative zero counts as positive, without walking back
    rays.push_back(ray);
  }
  const std::vector<MarchResult> results = world.march(rays);
  int hits = 0;
  int by_level[3] = {0, 0, 0};
  int mismatches = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    const MarchResult expected = world.expected(rays[i]);
    if (!(results[i] == expected) && ++mismatches <= 10) expect_same(results[i], expected, "ray " + std::to_string(i));
    if (results[i].tag != 0) {
      ++hits;
      ++by_level[(results[i].object_lod >> 11) & 3];
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The scene is built so that every level is reached.
  EXPECT_GT(hits, 500);
  EXPECT_GT(by_level[0], 100);
  EXPECT_GT(by_level[1], 10);
  EXPECT_GT(by_level[2], 0);
}

// Stairs of voxels whose tags name their own position: every hit must name a voxel the ray really enters at the
// reported distance, found by walks that cross child cells on more than one axis before they descend.
TEST(MarchShader, AHitIsTheVoxelTheRayEntersAtItsDistance) {
  const auto stairs = [](int x, int y, int z) -> std::uint32_t {
    const int height = 40 + 8 * (((x >> 4) + (z >> 4)) & 3);
    if (y >= height) return 0;
    return 0x8000'0000u | static_cast<std::uint32_t>((x & 15) | ((z & 15) << 4) | ((y & 15) << 8));
  };
  World world;
  const std::uint32_t pointer = world.upload(voxel::testkit::tree_from(stairs));
  for (int x = -1; x <= 0; ++x) {
    for (int z = -1; z <= 0; ++z) world.place(0, {x, 0, z}, pointer);
  }
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> across(-250.0f, 250.0f);
  std::uniform_real_distribution<float> height(80.0f, 250.0f);
  std::normal_distribution<float> direction(0.0f, 1.0f);
  std::vector<Ray> rays;
  for (int i = 0; i < 1000; ++i) {
    rays.push_back({{across(rng), height(rng), across(rng)},
                    {direction(rng), -1.0f - std::fabs(direction(rng)), direction(rng)}});
  }
  const std::vector<MarchResult> results = world.march(rays);
  int hits = 0;
  int wrong = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    const MarchResult expected = world.expected(rays[i]);
    if (!(results[i] == expected) && ++wrong <= 5) expect_same(results[i], expected, "ray " + std::to_string(i));
    if (results[i].tag == 0) continue;
    ++hits;
    const glm::ivec3 voxel(results[i].voxel);
    const glm::vec3 point = rays[i].position + results[i].distance * rays[i].direction;
    const bool on_ray = glm::all(glm::greaterThanEqual(point, glm::vec3(voxel) - 0.01f)) &&
                        glm::all(glm::lessThanEqual(point, glm::vec3(voxel) + 1.01f));
    const glm::ivec3 local = voxel & 255;
    const bool its_tag = results[i].tag == stairs(local.x, local.y, local.z);
    if ((!on_ray || !its_tag) && ++wrong <= 5) {
      ADD_FAILURE() << "ray " << i << " reports voxel " << voxel.x << " " << voxel.y << " " << voxel.z << " (tag "
                    << std::hex << results[i].tag << std::dec << ") but is at " << point.x << " " << point.y << " "
                    << point.z;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(hits, 700);
}

// Rays that cross the line x = y = 0 exactly at a corner: the position there rounds to just below 0 on one axis,
// and the voxel must stay on this side of the plane (coordinate -1 or 0), not wrap to the far end of its cell.
TEST(MarchShader, ACornerOnTheWorldsAxesKeepsTheRayWhereItIs) {
  const auto roof = [](int x, int y, int z) -> std::uint32_t {
    return y >= 200 ? 0x8000'0000u | static_cast<std::uint32_t>(x | ((z & 15) << 8)) : 0u;
  };
  World world;
  const std::uint32_t pointer = world.upload(voxel::testkit::tree_from(roof));
  for (int x = -1; x <= 0; ++x) {
    for (int y = -1; y <= 0; ++y) {
      for (int z = -1; z <= 0; ++z) world.place(0, {x, y, z}, pointer);
    }
  }
  const std::vector<Ray> rays = {
      {{-3.5f, 3.5f, -1.83195877f}, {0.848876238f, -0.848876238f, 0.254662871f}},
      {{-1.5f, 1.5f, 4.34058905f}, {0.00896906853f, -0.00896906853f, 0.0026907206f}},
      {{-1.5f, 1.5f, -1.11155486f}, {0.596510649f, -0.596510649f, 0.178953201f}},
      {{-0.5f, 0.5f, -1.57548523f}, {0.676171422f, -0.676171422f, 0.20285143f}},
      {{-1.5f, 1.5f, 1.26066637f}, {0.302840471f, -0.302840471f, 0.0908521414f}},
  };
  const std::vector<MarchResult> results = world.march(rays);
  for (std::size_t i = 0; i < rays.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(results[i], world.expected(rays[i]), "ray " + std::to_string(i));
    const glm::ivec3 voxel(results[i].voxel);
    // Past the corner the ray falls into the chunk below, whose top layer is the first solid voxel.
    EXPECT_EQ(voxel.y, -1);
    EXPECT_TRUE(voxel.x == -1 || voxel.x == 0) << voxel.x;
    const glm::ivec3 local = voxel & 255;
    EXPECT_EQ(results[i].tag, roof(local.x, local.y, local.z));
  }
}

// The march-through mode walks cell by cell while the tags it meets match, over present voxels and filled leaves.
TEST(MarchShader, MarchThroughMatchesThePort) {
  World world;
  world.through_mode = true;
  const std::uint32_t terrain = world.upload(voxel::testkit::terrain_chunk());
  const std::uint32_t random = world.upload(voxel::testkit::random_tree(3, 20));
  for (int x = -1; x <= 1; ++x) {
    for (int z = -1; z <= 1; ++z) world.place(0, {x, 0, z}, (x + z) % 2 == 0 ? terrain : random);
  }
  world.place(1, {0, 0, 0}, terrain);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> position(-250.0f, 500.0f);
  std::uniform_real_distribution<float> height(1.0f, 255.0f);
  std::normal_distribution<float> direction(0.0f, 1.0f);
  std::vector<Ray> rays;
  for (int i = 0; i < 400; ++i) {
    rays.push_back({{position(rng), height(rng), position(rng)}, {direction(rng), direction(rng), direction(rng)}});
  }
  // Any tag differs from 0; then only tags whose top byte differs from the terrain surface's.
  for (const auto& [mask, masked] : {std::pair{0xFFFF'FFFFu, 0u}, std::pair{0xFF00'0000u, 0x8500'0000u}}) {
    SCOPED_TRACE(mask);
    testing::MarchOptions options;
    options.through_mask = mask;
    options.through_masked_tag = masked;
    const std::vector<MarchResult> results = world.march(rays, 0, options);
    int hits = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
      const MarchResult expected = world.expected(rays[i], 0, options);
      expect_same(results[i], expected, "ray " + std::to_string(i));
      hits += results[i].tag != 0;
    }
    EXPECT_GT(hits, 0);
  }
}

}  // namespace
}  // namespace graphics::ray_marcher
