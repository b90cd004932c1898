#pragma once
// The fixed random directions of indirect lighting: "Cosine hemisphere noise texture", 8 layers of 128 x 128
// directions of the upper hemisphere around +y, cosine-weighted (uniform points of the unit disc lifted onto the
// hemisphere), built from the hemisphere noise table (tables.h). Layer l, texel (x, y) comes from the table's bytes
// U = A(x, y) XOR S(l) and V = B(x, y) XOR T(l): all layers share one stratified pattern, decorrelated per layer.
// A texel decodes as (2r - 1, g, 2b - 1); one layer serves a frame, and the pattern repeats every 128 pixels.
//
// The shaders turn such a direction v into one around a surface normal n with the frame of tangent_frame:
// direction = v.x t + v.y n + v.z b, with the sample's pdf 2 v.y.

#include <array>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "game/hal/gpu/device.h"

namespace graphics::pass::ray_marched {

inline constexpr std::uint32_t kHemisphereNoiseSide = 128;
inline constexpr std::uint32_t kHemisphereNoiseLayers = 8;

// A(x, y), B(x, y) of the table's block 2 and S(l), T(l) of its block 1.
std::uint8_t noise_a(std::uint32_t x, std::uint32_t y);
std::uint8_t noise_b(std::uint32_t x, std::uint32_t y);
std::uint8_t layer_s(std::uint32_t layer);
std::uint8_t layer_t(std::uint32_t layer);

// The rgba8 bytes of one texel for noise bytes U and V: r = 0.5 + 0.5 rho sin phi, g = sqrt(1 - u),
// b = 0.5 + 0.5 rho cos phi, a = 0, with u = U / 255, rho = sqrt(u), phi = 2 pi V / 255, each channel x 255,
// clamped to [0, 255] and truncated.
std::array<std::uint8_t, 4> hemisphere_noise_texel(std::uint8_t u_byte, std::uint8_t v_byte);

// All texels, layer by layer, row by row: 524,288 bytes.
std::vector<std::uint8_t> hemisphere_noise_texels();

// The texture (2-D, 128 x 128, 8 layers, rgba8unorm, sampled), uploaded layer by layer through the queue, and its
// 2-D array view of all layers.
hal::gpu::TextureView create_hemisphere_noise_texture(hal::gpu::Device& device, const hal::gpu::Queue& queue);

struct TangentFrame {
  glm::vec3 tangent;
  glm::vec3 bitangent;
};
// t = normalise(cross(other, n)), b = cross(t, n), other = (0, 0, 1) when |n.z| < |n.x|, else (1, 0, 0).
TangentFrame tangent_frame(glm::vec3 normal);

struct HemisphereSample {
  glm::vec3 direction;
  float pdf;  // twice the cosine between the direction and the normal
};
// The direction `v` (around +y) turned into the hemisphere around `normal`.
HemisphereSample random_hemisphere_vector(glm::vec3 normal, glm::vec3 v);

}  // namespace graphics::pass::ray_marched
