#pragma once
// Colours of the sky through the day: a list of keyframes sorted by time of day, sampled by blending the two
// keyframes around a moment, across midnight where the moment lies before the first or after the last keyframe.

#include <span>

#include <glm/vec3.hpp>

#include "game/world/components.h"

namespace visual {

// The colour at `x` (days; only the fraction matters): the keyframe at exactly that time, or the blend of the
// keyframes before and after. An empty list gives black; a list of one keyframe gives its colour at every moment.
glm::vec3 sample_keyframes(std::span<const game::world::Keyframe> keyframes, float x);

}  // namespace visual
