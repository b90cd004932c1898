/*
 * Blends rotation and position independently, with all position arithmetic in 256ths of a voxel.
 * Each axis turns its integer difference into float voxels, scales it by t and hands it to
 * add_voxels, which converts back to integers. Interpolation never checks its rotations, so they
 * must already be near unit length, which unit_rotation provides.
 */
#include "game/world/transform.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "game/world/bounding_box.h"

namespace game::world {

std::int32_t saturating_to_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is exactly representable; every float below it converts without overflow.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

double rotation_length(const glm::quat& rotation) {
  const double x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
  return std::sqrt(x * x + y * y + z * z + w * w);
}

std::optional<glm::quat> unit_rotation(const glm::quat& rotation) {
  const double length = rotation_length(rotation);
  // NaN compares false with the minimum, so the finiteness test is what rejects it.
  if (!std::isfinite(length) || length < kMinRotationLength) return std::nullopt;
  return glm::quat(static_cast<float>(rotation.w / length), static_cast<float>(rotation.x / length),
                   static_cast<float>(rotation.y / length), static_cast<float>(rotation.z / length));
}

namespace {

glm::quat slerp_shortest(const glm::quat& a, glm::quat b, float t) {
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  if (d < 0.0f) {
    b = -b;
    d = -d;
  }
  // Near d = 1 sin_theta approaches zero and the divisions below lose precision; this branch also
  // keeps rounding above 1 away from acos.
  if (d > 0.9995f) {
    const glm::quat mixed(a.w + (b.w - a.w) * t, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                          a.z + (b.z - a.z) * t);
    return glm::normalize(mixed);
  }
  const float theta = std::acos(d);
  const float sin_theta = std::sin(theta);
  const float wa = std::sin(theta * (1.0f - t));
  const float wb = std::sin(theta * t);
  return glm::quat((a.w * wa + b.w * wb) / sin_theta, (a.x * wa + b.x * wb) / sin_theta,
                   (a.y * wa + b.y * wb) / sin_theta, (a.z * wa + b.z * wb) / sin_theta);
}

std::int32_t interpolate_axis(std::int32_t a, std::int32_t b, float t) {
  // For a = 0, b = -384, t = 0.5: -2 + 128/256 gives -1.5 voxels, scaled to -0.75, and add_voxels
  // returns -256 + 64 = -192.
  const std::int32_t delta = ::world::wrapping_sub(b, a);
  // Arithmetic shift for the whole voxels; the fraction is the non-negative low byte.
  float v = static_cast<float>(delta >> 8) + static_cast<float>(delta & 255) / 256.0f;
  return add_voxels(a, v * t);
}

}  // namespace

std::int32_t add_voxels(std::int32_t position, float voxels) {
  const float whole = std::floor(voxels);
  const float fraction = voxels - whole;
  // Multiplying as unsigned makes large values wrap, where signed overflow would be undefined.
  const std::int32_t whole_units =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(saturating_to_i32(whole)) * 256u);
  // An infinite input leaves a NaN fraction, which adds 0.
  return ::world::wrapping_add(::world::wrapping_add(position, whole_units), saturating_to_i32(fraction * 256.0f));
}

Transform interpolate_transform(const Transform& a, const Transform& b, float t) {
  Transform result;
  result.rotation = slerp_shortest(a.rotation, b.rotation, t);
  for (int axis = 0; axis < 3; ++axis) {
    result.position[axis] = interpolate_axis(a.position[axis], b.position[axis], t);
  }
  return result;
}

}  // namespace game::world
