// The shared shader blocks on lavapipe: the arithmetic functions give the results the renderer is written for, and
// the scene properties uniform is read at the offsets the C++ side writes.
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "game/client/graphics/scene/scene_properties.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "graphics_testing_shaders.h"

namespace graphics {
namespace {

using testing::ComputeKernel;
using testing::GpuHarness;

// The span points into the argument and copies nothing, so the value must outlive every use of it;
// a temporary would leave it dangling. An array argument counts as one element, so the float[8][4]
// in the packing test gives all 128 bytes.
template <class T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

// Copies instead of casting, because a byte vector holds no T object to refer to. T must be
// trivially copyable, and bytes beyond sizeof(T) are ignored.
template <class T>
T from_bytes(const std::vector<std::byte>& bytes) {
  T value;
  EXPECT_GE(bytes.size(), sizeof(T));
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

TEST(Shaders, ArithmeticFollowsTheRendererSemantics) {
  // Each member is an array of four-byte scalars, so the C++ side has no padding: floats start at
  // byte 0, words at 64, colours at 128 minus 64 and smooth_cases at 128 plus 0 only if the order
  // and lengths here stay as they are.
  struct Inputs {
    float floats[8];
    std::uint32_t words[8];
    float colours[4][4];
    float smooth_cases[4][4];
  };
  struct Outputs {
    std::int32_t to_i32[8];
    std::uint32_t to_u32[8];
    std::uint32_t first_trailing[8];
    std::uint32_t count_ones[8];
    std::uint32_t shifted[8];
    std::uint32_t unorm[4];
    std::uint32_t snorm[4];
    float smoothed[4];
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Inputs in = {
      {-3.7f, 3.7f, std::numeric_limits<float>::quiet_NaN(), 1e20f, -1e20f, inf, -inf, 0.0f},
      {0, 1, 8, 0x8000'0000u, 0xFFFF'FFFFu, 31, 32, 33},
      {{126.5f / 255, 0, 1, 2}, {0.5f, -1, 0.25f, 1}, {127.5f / 255, 1.5f / 255, 0, 0}, {-0.5f, -2, 63.5f / 127, 0}},
      {{0, 1, 0.5f, 0}, {1, 1, 0.5f, 0}, {1, 1, 2, 0}, {1, 0, 0.25f, 0}},
  };
  // Declared before the kernel and the buffers, since locals are destroyed in reverse order and
  // those must go while the harness still has its device.
  GpuHarness gpu;
  ComputeKernel kernel(gpu.device(), testing::kernels::wgsl_semantics_comp,
                       {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const hal::gpu::Buffer input = gpu.upload(bytes_of(in));
  const hal::gpu::Buffer output = gpu.device().create_buffer("Outputs", sizeof(Outputs), hal::gpu::kUsageStorage);
  gpu.run(kernel, {{input}, {output}}, {1, 1, 1});
  const Outputs out = from_bytes<Outputs>(gpu.read(output));

  // Conversion truncates towards zero, takes NaN as 0 and clamps to the largest float below the
  // limit: 2147483520 is 2^31 - 128. The minimum is written as a subtraction because 2147483648
  // does not fit an int.
  const std::int32_t i32[8] = {-3, 3, 0, 2147483520, -2147483647 - 1, 2147483520, -2147483647 - 1, 0};
  // Negative input clamps to 0, and 4294967040 is 2^32 - 256, the largest float below 2^32.
  const std::uint32_t u32[8] = {0, 3, 0, 4294967040u, 0, 4294967040u, 0, 0};
  // Index of the lowest set bit: 8 gives 3 and 32 gives 5. Zero has no set bit and gives all ones.
  const std::uint32_t trailing[8] = {0xFFFF'FFFFu, 0, 3, 31, 0, 0, 5, 0};
  const std::uint32_t ones[8] = {0, 1, 1, 1, 32, 5, 1, 2};
  // These are 1 shifted left by the word's low five bits: 32 shifts by 0 and gives 1, 33 gives 2,
  // and 0xFFFFFFFF shifts by 31.
  const std::uint32_t shifted[8] = {1, 2, 256, 1, 0x8000'0000u, 0x8000'0000u, 1, 2};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.to_i32[i], i32[i]);
    EXPECT_EQ(out.to_u32[i], u32[i]);
    EXPECT_EQ(out.first_trailing[i], trailing[i]);
    EXPECT_EQ(out.count_ones[i], ones[i]);
    EXPECT_EQ(out.shifted[i], shifted[i]);
  }
  // 126.5 rounds up to 127, never to the even 126; out-of-range channels clamp.
  EXPECT_EQ(out.unorm[0], 0xFFFF'007Fu);
  // Channel 0 is the lowest byte: 0.5 is 127.5 and rounds up to 0x80, -1 clamps to 0, 0.25 is
  // 63.75 and gives 0x40.
  EXPECT_EQ(out.unorm[1], 0xFF40'0080u);
  EXPECT_EQ(out.unorm[2], 0x0000'0280u);
  // snorm: 0.5 -> 64 (63.5 up), -1 -> -127, 0.25 -> 32 (31.75), 1 -> 127; -0.5 -> -63 (-63.5 up), 63.5 -> 64.
  EXPECT_EQ(out.snorm[1], 0x7F20'8140u);
  // Negative channels are two's complement bytes: -63 is 0xC1, and -2 clamps to -127, which is
  // 0x81.
  EXPECT_EQ(out.snorm[3], 0x0040'81C1u);
  // The inputs are edge0, edge1 and x, with the fourth float unused. Here t = 0.5, and t * t * (3
  // - 2t) = 0.25 * 2.
  EXPECT_FLOAT_EQ(out.smoothed[0], 0.5f);
  EXPECT_EQ(out.smoothed[1], 0.0f);  // edge0 == edge1, x at the edge: NaN taken as 0
  EXPECT_EQ(out.smoothed[2], 1.0f);  // edge0 == edge1, x above
  EXPECT_FLOAT_EQ(out.smoothed[3], 0.84375f);  // reversed edges: t = 0.75
}

TEST(Shaders, PackingTakesNaNAsZeroAndClampsTheRest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A quiet NaN with the sign bit set; it has to pack to 0 just like the positive one.
  const float negative_nan = std::bit_cast<float>(0xFFC0'0000u);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float colour[4];
    std::uint32_t unorm;
    std::uint32_t snorm;
  };
  // Bytes from channel 0 up: unorm floor(0.5 + 255 clamp(c, 0, 1)), snorm floor(0.5 + 127 clamp(c, -1, 1)).
  const Case cases[] = {
      {"NaN in the even channels", {nan, 0.5f, nan, 1}, 0xFF00'8000u, 0x7F00'4000u},
      {"NaN in the odd channels", {0.5f, negative_nan, -1, nan}, 0x0000'0080u, 0x0081'0040u},
      {"NaN everywhere", {nan, nan, negative_nan, nan}, 0, 0},
      {"infinities", {inf, -inf, inf, -inf}, 0x00FF'00FFu, 0x817F'817Fu},
      {"out of range", {-0.25f, 2, -1e30f, 1e30f}, 0xFF00'FF00u, 0x7F81'7FE0u},
      {"exact", {0, 1, 64.0f / 255, 0.25f}, 0x4040'FF00u, 0x2020'7F00u},
      {"negative zero and the smallest float", {-0.0f, std::numeric_limits<float>::denorm_min(), 0, 0}, 0, 0},
      {"just under a half step", {0.5f / 255 - 1e-6f, 1 - 0.5f / 255 - 1e-6f, 0, 0}, 0x0000'FE00u, 0x0000'7F00u},
  };
  // Ties the table to the literal 8 in the arrays and loops below; a new case means changing those
  // as well.
  static_assert(std::size(cases) == 8);
  float colours[8][4];
  for (std::size_t i = 0; i < 8; ++i) std::memcpy(colours[i], cases[i].colour, sizeof(colours[i]));
  struct Outputs {
    std::uint32_t unorm[8];
    std::uint32_t snorm[8];
  };
  GpuHarness gpu;
  ComputeKernel kernel(gpu.device(), testing::kernels::pack4x8_comp,
                       {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const hal::gpu::Buffer input = gpu.upload(bytes_of(colours));
  const hal::gpu::Buffer output = gpu.device().create_buffer("Outputs", sizeof(Outputs), hal::gpu::kUsageStorage);
  gpu.run(kernel, {{input}, {output}}, {1, 1, 1});
  const Outputs out = from_bytes<Outputs>(gpu.read(output));
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(out.unorm[i], cases[i].unorm);
    EXPECT_EQ(out.snorm[i], cases[i].snorm);
  }
}

TEST(Shaders, ScenePropertiesAreReadAtTheirOffsets) {
  scene::SceneProperties properties;
  properties.lighting.directional_light_color_ambient_intensity = {1, 2, 3, 4};
  properties.lighting.directional_light_direction = {5, 6, 7, 0.15f};
  // Column c holds 8 + 4c to 11 + 4c, so the matrix runs from 8 to 23 without a repeat and a
  // swapped column or row shows up.
  for (int c = 0; c < 4; ++c) properties.camera_inverse_projection_oriented[c] = glm::vec4(8 + 4 * c) + glm::vec4(0, 1, 2, 3);
  properties.camera_position_max_unit_depth = {-0.00390625f, 25, 26, 27};
  properties.indirect_array_sample_offset_dither = {3, scene::INDIRECT_LIGHTING_OFF, 1, 1};

  GpuHarness gpu;
  ComputeKernel kernel(gpu.device(), testing::kernels::scene_properties_comp,
                       {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const hal::gpu::Buffer uniform = gpu.upload(bytes_of(properties), hal::gpu::kUsageUniform);
  const hal::gpu::Buffer output = gpu.device().create_buffer("Outputs", 128, hal::gpu::kUsageStorage);
  gpu.run(kernel, {{uniform}, {output}}, {1, 1, 1});
  const std::vector<std::byte> read = gpu.read(output);
  // Must stop the test on a mismatch, because the comparison below reads 128 bytes and a failed
  // read-back returns an empty vector.
  ASSERT_EQ(read.size(), 128u);
  // Compared as raw bytes, so float and integer members are checked alike, bit for bit.
  EXPECT_EQ(std::memcmp(read.data(), &properties, 128), 0);
}

}  // namespace
}  // namespace graphics
