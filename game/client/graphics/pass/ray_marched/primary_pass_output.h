#pragma once
// The primary pass's per-pixel output and its rgba32uint packing (shaders/primary_pass.glsl), and the start
// level of its march, on the CPU: what tests of the pass and of the passes that read its texture compare with.

#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

#include "game/client/graphics/pass/ray_marched/radiance_hashmap/layout.h"

namespace graphics::pass::ray_marched {

// The largest finite binary16: packed distances are clamped to it.
inline constexpr float MAX_PACKED_DISTANCE = 65504.0f;

struct PrimaryPassOutput {
  glm::vec3 color{0.0f};
  float distance = 0.0f;
  std::uint32_t index = NONE_HASHMAP_INDEX;
  glm::vec3 normal{0.0f};
  float specular_intensity = 0.0f;
  float sunlight_intensity = 0.0f;
  bool operator==(const PrimaryPassOutput&) const = default;
};

using EncodedPrimaryPassOutput = std::array<std::uint32_t, 4>;

EncodedPrimaryPassOutput encode_primary_pass_output(const PrimaryPassOutput& output);
PrimaryPassOutput decode_primary_pass_output(const EncodedPrimaryPassOutput& encoded);

// floor((log2(d) - 8) / 3) as an unsigned level, negative (and NaN) as 0: level 0 below 2048, 1 from 2048, 2 from
// 16384, 3 or more (no grid left: the sky) from 131072.
std::uint32_t lod_for_start_distance(float distance);

}  // namespace graphics::pass::ray_marched
