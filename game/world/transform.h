#pragma once
// Blending two received transforms of one entity (the client's interpolation of replicated positions).

#include "game/world/components.h"

namespace game::world {

// t = 0 gives a, t = 1 gives b. The rotation takes the shorter arc (b negated when the dot product is negative) and
// the normalised straight path when the two are almost equal. The position moves along the wrapped 32-bit
// difference, converted to voxels and back with saturating float-to-integer conversions (NaN gives 0).
Transform interpolate_transform(const Transform& a, const Transform& b, float t);

// The nearest 32-bit integer to a float, toward zero: NaN gives 0, values beyond the range the nearest limit.
std::int32_t saturating_to_i32(float value);

// A fixed-point coordinate moved by `voxels`: the whole voxels (floor, saturated to 32 bits, then times 256) and the
// truncated 256ths of the rest are added with wrapping, as interpolation and player movement both move positions.
std::int32_t add_voxels(std::int32_t position, float voxels);

}  // namespace game::world
