/*
 * Pins the voxel word's bit layout and the exact arithmetic of its conversions. Encoded normals
 * and saturated integers are compared exactly, since a difference of one step would break
 * agreement with the shaders. Decoded normals are compared within a tolerance, because six bits
 * per coordinate cannot hold a direction exactly.
 */
#include "game/voxel/brick/packed_voxel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace voxel::brick {
namespace {

struct NormalCase {
  glm::vec3 direction;
  std::uint32_t u, v;
};

TEST(PackedVoxel, EncodeNormalWorkedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For (3, -2, -5) the absolute sum is 10, giving (0.3, -0.2, -0.5); the fold makes that 0.8 and
  // -0.7, which scale to 56.7 and 9.45 and round to 57 and 9.
  const NormalCase cases[] = {
      {{0, 0, 1}, 32, 32},    {{0, 0, -1}, 63, 63},  {{1, 0, 0}, 63, 32},   {{-1, 0, 0}, 0, 32},
      {{0, 1, 0}, 32, 63},    {{0, -1, 0}, 32, 0},   {{1, 1, 1}, 42, 42},   {{0, 75, 0}, 32, 63},
      {{0, 0, -0.0f}, 0, 0},  {{0, 0, 0}, 0, 0},     {{nan, 0, 1}, 0, 0},   {{-0.0f, 0, -1}, 0, 63},
      {{3, -2, -5}, 57, 9},  {{0.5f, 0.5f, 0}, 47, 47},
  };
  for (const NormalCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction.x << ", " << c.direction.y << ", " << c.direction.z);
    EXPECT_EQ(PackedVoxel::encode_normal(c.direction), c.u | (c.v << 6));
  }
  EXPECT_EQ(PackedVoxel::encode_normal({0, 0, 1}), 2080u);
}

TEST(PackedVoxel, EncodeNormalRoundsOneFusedMultiplyAdd) {
  // Components whose product with 31.5 lands just beside a half: rounded once (fused) they give one value, rounded
  // after the multiplication as well the next one up.
  struct Case {
    std::uint32_t bits;
    std::uint32_t u;
  };
  const Case cases[] = {{0x3D02'0810u, 32}, {0xBD02'0829u, 30}, {0xBD82'0825u, 29}};
  for (const Case& c : cases) {
    const float e = std::bit_cast<float>(c.bits);
    // The z value makes the absolute values sum to 1, so the division in encode_normal leaves e
    // unchanged; the zero component gives 31.5, which rounds to 32.
    EXPECT_EQ(PackedVoxel::encode_normal({e, 0.0f, 1.0f - std::fabs(e)}), c.u | 32u << 6) << e;
    EXPECT_EQ(PackedVoxel::encode_normal({0.0f, e, 1.0f - std::fabs(e)}), 32u | c.u << 6) << e;
  }
}

TEST(PackedVoxel, DecodeNormal) {
  const glm::vec3 down = PackedVoxel::decode_normal(63 | 63 << 6);
  EXPECT_NEAR(down.x, 0.0f, 1e-6f);
  EXPECT_NEAR(down.y, 0.0f, 1e-6f);
  EXPECT_NEAR(down.z, -1.0f, 1e-6f);
  // Away from the octahedron's seam an encoded direction decodes to within the 6-bit quantisation.
  const glm::vec3 directions[] = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {1, 1, 1}, {3, -2, -5}};
  for (const glm::vec3& d : directions) {
    const glm::vec3 n = PackedVoxel::decode_normal(PackedVoxel::encode_normal(d));
    const glm::vec3 unit = d / (std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
    // Both vectors have unit length, so the dot product is the cosine of the angle between them:
    // above 0.999 means less than about 2.6 degrees apart.
    EXPECT_GT(n.x * unit.x + n.y * unit.y + n.z * unit.z, 0.999f) << d.x << ", " << d.y << ", " << d.z;
  }
}

TEST(PackedVoxel, Fields) {
  const PackedVoxel v{0x8000'0000u | 5u << 24 | (2080u << 12) | 0xABCu};
  EXPECT_EQ(v.color(), 0xABCu);
  EXPECT_EQ(v.normal(), 2080u);
  EXPECT_EQ(v.substance(), 5u);
  EXPECT_TRUE(v.has_normal());
  EXPECT_EQ(PackedVoxel{0x0002'7000u}.material(), 0x27u);
  EXPECT_TRUE(PackedVoxel{}.is_empty());
  // Blue sits in the top four bits. Exact comparison works because 15 / 15 is 1 and powers of 1
  // and 0 are exact.
  const glm::vec3 c = PackedVoxel::decode_color(0xF00);
  EXPECT_EQ(c, glm::vec3(0, 0, 1));
}

TEST(PackedVoxel, SaturatingConversion) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturating_to_u32(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(saturating_to_u32(-3.0f), 0u);
  EXPECT_EQ(saturating_to_u32(-inf), 0u);
  EXPECT_EQ(saturating_to_u32(63.0f), 63u);
  EXPECT_EQ(saturating_to_u32(inf), 0xFFFF'FFFFu);
  // Finite but above 2^32, so it reaches the upper bound without being infinite.
  EXPECT_EQ(saturating_to_u32(5e9f), 0xFFFF'FFFFu);
}

}  // namespace
}  // namespace voxel::brick
