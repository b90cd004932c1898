/*
 * Checks key packing and unwrapping against written-out values, then runs the same work on the
 * GPU. The unwrap test and the shader test share one table of true voxels, levels and cameras, and
 * each entry must keep its voxel inside the 4096-voxel window around the camera. The shader test
 * compares the key and its decoded parts with the C++ functions, but the unwrapped voxel with the
 * table itself.
 */
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_key.h"

#include <cstring>
#include <vector>

#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/testing/gpu_harness.h"
#include "graphics_radiance_hashmap_testing_shaders.h"

namespace graphics::pass::ray_marched {
namespace {

constexpr std::uint32_t kWorldGrid = 1024;

// The level starts at bit 11, so the object value must stay below 2048. The key keeps 13 bits of
// the result, which leaves room for levels 0 to 3: 1024 at level 3 gives 7168, below 8192.
std::uint32_t object_lod(std::uint32_t object, std::uint32_t lod) { return object | (lod << 11); }

TEST(RadianceKey, TheDominantAxisAndItsSign) {
  struct Case {
    glm::vec3 normal;
    std::uint32_t axis;
    bool sign;
  };
  // Three cases are ties in magnitude: x against y with either sign on x, and y against z. The
  // earlier axis must win, and the sign must come from that axis alone.
  const Case cases[] = {
      {{0.6f, -0.6f, 0.53f}, 0, true},  {{0.5f, -0.7f, 0.5f}, 1, false}, {{-0.7f, 0.7f, 0}, 0, false},
      {{0, 0.7f, -0.7f}, 1, true},      {{0, 0, -1}, 2, false},          {{0, 1, 0}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.normal.x << " " << c.normal.y << " " << c.normal.z);
    EXPECT_EQ(radiance_key_axis(c.normal), c.axis);
    const RadianceKey key = encode_radiance_key({1, 2, 3}, object_lod(kWorldGrid, 0), c.normal);
    EXPECT_EQ((key[0] >> 24) & 3u, c.axis);
    EXPECT_EQ(((key[0] >> 26) & 1u) != 0, c.sign);
  }
}

TEST(RadianceKey, RoundTripWithBit31InBothWords) {
  // Two coordinates exceed 12 bits and wrap, 4097 to 1 and 0x1234 to 0x234, while 4095 is the
  // largest that survives unchanged.
  const RadianceKey key = encode_radiance_key({4097, 4095, 0x1234}, object_lod(kWorldGrid, 3), {0, 1, 0});
  EXPECT_EQ(key[0] >> 31, 1u);
  EXPECT_EQ(key[1] >> 31, 1u);
  EXPECT_EQ(decode_key_voxel(key), glm::uvec3(1, 4095, 0x234));
  EXPECT_EQ(decode_key_object_lod(key), object_lod(kWorldGrid, 3));
  // A zero normal ties on all axes and so takes x, and 0 counts as positive, which sets bit 26;
  // with bit 31 that makes 0x84000000.
  EXPECT_EQ(encode_radiance_key({0, 0, 0}, 0, {0, 0, 0})[0], 0x84000000u) << "no key has a zero word";
  EXPECT_EQ(encode_radiance_key({0, 0, 0}, 0, {0, 0, 0})[1], 0x80000000u);
  // Opposite faces of one voxel are different cells.
  EXPECT_NE(encode_radiance_key({7, 7, 7}, 0, {0, 1, 0}), encode_radiance_key({7, 7, 7}, 0, {0, -1, 0}));
}

TEST(RadianceKey, DirectOffsetIsTheVoxelAcrossTheFace) {
  // Only the normal's axis moves, to 1.5 or -0.5, and the other two stay at 0.5. The voxel has no
  // influence, so an empty one will do.
  EXPECT_EQ(decode_key_direct_offset(encode_radiance_key({}, 0, {0, 1, 0})), glm::vec3(0.5f, 1.5f, 0.5f));
  EXPECT_EQ(decode_key_direct_offset(encode_radiance_key({}, 0, {0, -1, 0})), glm::vec3(0.5f, -0.5f, 0.5f));
  EXPECT_EQ(decode_key_direct_offset(encode_radiance_key({}, 0, {-1, 0, 0})), glm::vec3(-0.5f, 0.5f, 0.5f));
  EXPECT_EQ(decode_key_direct_offset(encode_radiance_key({}, 0, {0, 0, 1})), glm::vec3(0.5f, 0.5f, 1.5f));
}

struct UnwrapCase {
  glm::ivec3 voxel;  // the true voxel, in voxels of the level
  std::uint32_t lod;
  glm::vec3 camera;  // full-resolution voxels
};

// True voxels within -2048 ... 2047 voxels of the level around the camera, across the 4096 2^lod boundaries and
// below zero.
const UnwrapCase kUnwrapCases[] = {
    {{4100, 5, -20}, 0, {4090, 0, -10}},
    {{3100, 2000, 4200}, 1, {6000, 6000, 6000}},  // level 1 beyond 4096: where a climbing ray goes wrong
    {{-17500 - 2048, 25 + 2047, 12289}, 2, {-70000, 100, 49152}},  // the window's edges
    {{-1, -4097, 8191}, 0, {-0.5f, -4096.25f, 8190}},
    {{0, 0, 0}, 3, {0, 0, 0}},
};

TEST(RadianceKey, UnwrapFindsTheCellNextToTheCamera) {
  for (const UnwrapCase& c : kUnwrapCases) {
    SCOPED_TRACE(::testing::Message() << c.voxel.x << " " << c.voxel.y << " " << c.voxel.z << " lod " << c.lod);
    // Converting a negative voxel to unsigned wraps modulo 2^32, which keeps its low 12 bits
    // right: -1 encodes as 4095. With the camera at -0.5, floored to cell -1, the distance is 0
    // and -1 comes back.
    const RadianceKey key = encode_radiance_key(glm::uvec3(c.voxel), object_lod(kWorldGrid, c.lod), {0, 1, 0});
    EXPECT_EQ(unwrap_key_voxel(decode_key_voxel(key), c.lod, c.camera), c.voxel);
  }
}

// Four-component members of 16 bytes each leave no padding, so the array can be uploaded as raw
// bytes.
struct GpuKeyCase {
  glm::uvec4 voxel_object_lod;
  glm::vec4 normal;
  glm::vec4 camera_position;
  glm::uvec4 lod;
};
struct GpuKeyResult {
  glm::uvec4 key_object_lod;
  glm::uvec4 voxel;
  glm::vec4 direct_offset;
  glm::ivec4 unwrapped;
};

TEST(RadianceKey, TheShadersComputeTheSame) {
  std::vector<GpuKeyCase> cases;
  const glm::vec3 normals[] = {{0.6f, -0.6f, 0.53f}, {0.5f, -0.7f, 0.5f}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};
  std::uint32_t n = 0;
  // Entries go in table order, since the results are later matched to the table by index. Five
  // entries and five normals give each case its own normal.
  for (const UnwrapCase& c : kUnwrapCases)
    cases.push_back({glm::uvec4(glm::uvec3(c.voxel), object_lod(kWorldGrid, c.lod)), glm::vec4(normals[n++ % 5], 0),
                     glm::vec4(c.camera, 0), glm::uvec4(c.lod, 0, 0, 0)});
  graphics::testing::GpuHarness gpu;
  graphics::testing::ComputeKernel kernel(gpu.device(), kernels::radiance_key_comp,
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(cases)));
  const hal::gpu::Buffer output =
      gpu.device().create_buffer("Key results", sizeof(GpuKeyResult) * cases.size(), hal::gpu::kUsageStorage);
  gpu.run(kernel, {{input}, {output}}, {1, 1, 1});
  const std::vector<std::byte> bytes = gpu.read(output);
  std::vector<GpuKeyResult> results(cases.size());
  // The length is that of the bytes read back, so the results must be at least as large as the
  // output buffer; both are sized from the cases.
  std::memcpy(results.data(), bytes.data(), bytes.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const GpuKeyCase& c = cases[i];
    const RadianceKey key = encode_radiance_key(glm::uvec3(c.voxel_object_lod), c.voxel_object_lod.w,
                                                glm::vec3(c.normal));
    EXPECT_EQ(results[i].key_object_lod, glm::uvec4(key[0], key[1], decode_key_object_lod(key), 0));
    EXPECT_EQ(results[i].voxel, glm::uvec4(decode_key_voxel(key), 0));
    EXPECT_EQ(results[i].direct_offset, glm::vec4(decode_key_direct_offset(key), 0));
    EXPECT_EQ(results[i].unwrapped, glm::ivec4(kUnwrapCases[i].voxel, 0));
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
