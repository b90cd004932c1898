#pragma once
// Blending two received transforms of one entity (the client's interpolation of replicated positions), and the
// unit length that rotations from outside are brought to.

#include <optional>

#include "game/world/components.h"

namespace game::world {

// t = 0 gives a, t = 1 gives b. The rotation takes the shorter arc (b negated when the dot product is negative) and
// the normalised straight path when the two are almost equal. The position moves along the wrapped 32-bit
// difference, converted to voxels and back with saturating float-to-integer conversions (NaN gives 0).
Transform interpolate_transform(const Transform& a, const Transform& b, float t);

// Rotations from outside (a player's report on the server, a replicated record on the client) are brought to unit
// length before they are used: blending huge finite components overflows to NaN. Lengths are taken in double, so
// the squares of such components do not overflow on the way.
inline constexpr double kMinRotationLength = 1e-3;        // shorter: no direction to keep
inline constexpr double kRotationLengthTolerance = 1e-3;  // this close to unit length, a rotation is taken as it is

double rotation_length(const glm::quat& rotation);
// `rotation` divided by its length; nothing when that length is not finite or below kMinRotationLength.
std::optional<glm::quat> unit_rotation(const glm::quat& rotation);

// The nearest 32-bit integer to a float, toward zero: NaN gives 0, values beyond the range the nearest limit.
std::int32_t saturating_to_i32(float value);

// A fixed-point coordinate moved by `voxels`: the whole voxels (floor, saturated to 32 bits, then times 256) and the
// truncated 256ths of the rest are added with wrapping, as interpolation and player movement both move positions.
std::int32_t add_voxels(std::int32_t position, float voxels);

}  // namespace game::world
