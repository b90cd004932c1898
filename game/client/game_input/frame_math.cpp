/*
 * Stateless arithmetic that turns a player's rotation and one frame's input into a new rotation,
 * the corner of an edit box and a step. The vector from view_direction is what edit_corner and
 * movement take as their direction, while look works on the rotation itself. edit_corner leans on
 * saturate_i32 so that no float is cast to an integer outside its range, which C++ leaves
 * undefined.
 */
#include "game/client/game_input/frame_math.h"

#include <algorithm>
#include <cmath>

namespace client::game_input {

std::int32_t saturate_i32(float value) {
  if (std::isnan(value)) return 0;
  // INT32_MAX has no exact float, so both bounds are powers of two, which do; 2147483648.0f itself
  // must not reach the cast.
  if (value <= -2147483648.0f) return INT32_MIN;
  if (value >= 2147483648.0f) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

glm::vec3 view_direction(const glm::quat& q) {
  const glm::vec3 u(q.x, q.y, q.z);
  const glm::vec3 v(0.0f, 0.0f, 1.0f);
  const float w = q.w;
  return v * (w * w - glm::dot(u, u)) + 2.0f * glm::dot(u, v) * u + 2.0f * w * glm::cross(u, v);
}

glm::quat look(const glm::quat& q, glm::vec2 motion) {
  const float x = q.x;
  const float y = q.y;
  const float z = q.z;
  const float w = q.w;
  // The sine of the pitch. Rounding can push it just past 1, where asin would give NaN.
  const float s = std::clamp(-2.0f * (y * z - w * x), -1.0f, 1.0f);
  const float pitch = std::asin(s);
  float yaw;
  // Close to straight up or down both atan2 arguments of the other branch shrink towards zero, so
  // the yaw is taken from z and w instead.
  if (std::fabs(s) > 0.99999f) {
    yaw = 2.0f * std::copysign(1.0f, s) * std::atan2(-z, w);
  } else {
    yaw = std::atan2(2.0f * (w * y + x * z), w * w - x * x - y * y + z * z);
  }
  const float new_yaw = yaw + kLookRadiansPerCount * motion.x;
  const float new_pitch = std::clamp(pitch + kLookRadiansPerCount * motion.y, -kPitchLimit, kPitchLimit);
  const float a = new_yaw / 2.0f;
  const float b = new_pitch / 2.0f;
  // The turn about +y by the yaw, then about +x by the pitch.
  const glm::quat turned(std::cos(a) * std::cos(b), std::cos(a) * std::sin(b), std::sin(a) * std::cos(b),
                         -std::sin(a) * std::sin(b));
  return turned / std::sqrt(glm::dot(turned, turned));
}

glm::ivec3 edit_corner(glm::ivec3 position, glm::vec3 direction) {
  glm::ivec3 corner;
  for (int axis = 0; axis < 3; ++axis) {
    const float t = kEditDistance * direction[axis];
    const std::int32_t whole = saturate_i32(std::floor(t));
    // Floor keeps the fraction non-negative for offsets below zero too: t = -0.5 gives whole -1
    // and fraction 128.
    const std::int32_t fraction = saturate_i32((t - static_cast<float>(whole)) * 256.0f);
    const std::uint32_t target = static_cast<std::uint32_t>(position[axis]) + static_cast<std::uint32_t>(whole) * 256u +
                                 static_cast<std::uint32_t>(fraction);
    // The signed shift rounds down to a voxel. Position 2688 with direction 0.5 gives 2688 + 40 *
    // 256 = 12928, which shifts to 50 and ends as corner 42.
    corner[axis] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(target) >> 8) -
                                             static_cast<std::uint32_t>(kEditCornerOffset));
  }
  return corner;
}

glm::vec3 movement(glm::vec3 direction, float parallel, float perpendicular, float jump) {
  glm::vec3 forward(direction.x, 0.0f, direction.z);
  forward /= std::sqrt(glm::dot(forward, forward));  // not a number for a vertical view
  const glm::vec3 side(forward.z, 0.0f, -forward.x);
  glm::vec3 m = parallel * forward + perpendicular * side;
  // Inputs 0.04 and 0.02 give 0.002, under the limit of 0.0025, so no step; 0.06 alone gives
  // 0.0036 and a full step of length 1.
  const float length_squared = glm::dot(m, m);
  // Also false for not-a-number, which stops the horizontal movement.
  if (length_squared > kMoveDeadZoneSquared)
    m /= std::sqrt(length_squared);
  else
    m = glm::vec3(0.0f);
  return {m.x, m.y + jump, m.z};
}

}  // namespace client::game_input
