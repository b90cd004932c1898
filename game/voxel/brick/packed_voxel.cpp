/*
 * Packs a direction into a 12-bit normal and unpacks normals and colours to floats. Encoding
 * projects onto an octahedron, folds the lower half outward and maps both coordinates to 0-63;
 * decoding undoes the fold and renormalises. No state is kept.
 */
#include "game/voxel/brick/packed_voxel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

namespace voxel::brick {

std::uint32_t saturating_to_u32(float v) {
  if (!(v > 0.0f)) return 0;  // also not-a-number
  // 2^32 is exact as a float, but 2^32 - 1 would round up to it, hence >=.
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

namespace {

// +1 when the sign bit is clear, -1 when it is set; not-a-number stays not-a-number.
float sign_of(float v) {
  if (std::isnan(v)) return v;
  // signbit tells -0 from 0: with z = -1, x = -0 folds to u = 0, x = 0 to u = 63.
  return std::signbit(v) ? -1.0f : 1.0f;
}

}  // namespace

std::uint32_t PackedVoxel::encode_normal(const glm::vec3& n) {
  const float s = (std::fabs(n.x) + std::fabs(n.y)) + std::fabs(n.z);
  const glm::vec3 p(n.x / s, n.y / s, n.z / s);
  float ex = p.x;
  float ey = p.y;
  if (!(p.z >= 0.0f)) {
    ex = (1.0f - std::fabs(p.y)) * sign_of(p.x);
    ey = (1.0f - std::fabs(p.x)) * sign_of(p.y);
  }
  const std::uint32_t u = saturating_to_u32(std::round(std::fmaf(ex, 31.5f, 31.5f)));
  const std::uint32_t v = saturating_to_u32(std::round(std::fmaf(ey, 31.5f, 31.5f)));
  return u | (v << 6);
}

glm::vec3 PackedVoxel::decode_normal(std::uint32_t field) {
  constexpr float kScale = 1.0f / 31.5f;
  const float a = std::fmaf(static_cast<float>(field & 63), kScale, -1.0f);
  const float b = std::fmaf(static_cast<float>((field >> 6) & 63), kScale, -1.0f);
  const float z = 1.0f - std::fabs(a) - std::fabs(b);
  // Zero on the upper half; for field 63, 63, z is -1 and t is 1, which brings both coordinates
  // back to 0.
  const float t = std::max(-z, 0.0f);
  const float a2 = a > 0.0f ? a - t : a + t;
  const float b2 = b > 0.0f ? b - t : b + t;
  return glm::normalize(glm::vec3(a2, b2, z));
}

glm::vec3 PackedVoxel::decode_color(std::uint32_t field) {
  const auto channel = [](std::uint32_t c) { return std::pow(static_cast<float>(c) / 15.0f, 2.2f); };
  return {channel(field & 15), channel((field >> 4) & 15), channel((field >> 8) & 15)};
}

}  // namespace voxel::brick
