#pragma once
// The arithmetic of one input frame: the view direction of a rotation, the look from raw mouse motion, the edit
// target 80 voxels ahead and the movement from the action values. All in single precision, as the game has always
// computed them, so the same input gives the same edits and steps.

#include <array>
#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace client::game_input {

inline constexpr float kLookRadiansPerCount = 0.0025f;
inline constexpr float kPitchLimit = 1.4137167f;  // 0.45 pi
inline constexpr float kEditDistance = 80.0f;     // voxels
// The brush box's corner lies this many voxels below the targeted voxel on each axis.
inline constexpr std::int32_t kEditCornerOffset = 8;
// Squared horizontal movement below 0.05^2 counts as none.
inline constexpr float kMoveDeadZoneSquared = 0.05f * 0.05f;

// The rotation applied to +z.
glm::vec3 view_direction(const glm::quat& rotation);

// Yaw and pitch of `rotation` (Y-X-Z Euler angles, roll dropped), turned by `motion` counts and rebuilt.
glm::quat look(const glm::quat& rotation, glm::vec2 motion);

// The minimum corner of the edit box for a player at `position` (fixed point, 1/256 voxel) looking along
// `direction`, in wrapping 32-bit arithmetic.
glm::ivec3 edit_corner(glm::ivec3 position, glm::vec3 direction);

// Horizontal movement of length 1 or 0 along and across the view, plus `jump` upwards.
glm::vec3 movement(glm::vec3 direction, float parallel, float perpendicular, float jump);

// A float converted to 32 bits the way the game always has: NaN gives 0 and values outside the range the nearest end.
std::int32_t saturate_i32(float value);
std::uint32_t saturate_u32(float value);

}  // namespace client::game_input
