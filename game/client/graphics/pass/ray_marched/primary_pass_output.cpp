/*
 * Packs a pixel into four words and back, and turns a start distance into a march level. Encoding
 * clamps and rounds, so a decoded pixel can differ from its source, while the index passes
 * unchanged.
 */
#include "game/client/graphics/pass/ray_marched/primary_pass_output.h"

#include <algorithm>
#include <cmath>

#include <glm/packing.hpp>

namespace graphics::pass::ray_marched {

namespace {

std::uint32_t unorm_byte(float v) { return static_cast<std::uint32_t>(std::floor(0.5f + 255.0f * std::clamp(v, 0.0f, 1.0f))); }

// Rounds to the nearest of 127 steps: 0.25 gives floor(0.5 + 31.75) = 32, and -1 gives -127, kept
// as the byte 0x81.
std::uint32_t snorm_byte(float v) {
  const auto b = static_cast<std::int32_t>(std::floor(0.5f + 127.0f * std::clamp(v, -1.0f, 1.0f)));
  return static_cast<std::uint32_t>(b) & 0xffu;
}

float snorm_value(std::uint32_t byte) {
  // Byte 0x80 is -128, which would decode to less than -1 without the lower bound.
  return std::max(static_cast<float>(static_cast<std::int8_t>(byte & 0xffu)) / 127.0f, -1.0f);
}

}  // namespace

EncodedPrimaryPassOutput encode_primary_pass_output(const PrimaryPassOutput& output) {
  const glm::vec3& c = output.color;
  const glm::vec3& n = output.normal;
  const float distance = std::min(output.distance, MAX_PACKED_DISTANCE);
  return {unorm_byte(c.x) | unorm_byte(c.y) << 8 | unorm_byte(c.z) << 16, output.index,
          snorm_byte(n.x) | snorm_byte(n.y) << 8 | snorm_byte(n.z) << 16 | snorm_byte(output.sunlight_intensity) << 24,
          glm::packHalf2x16(glm::vec2(distance, output.specular_intensity))};
}

PrimaryPassOutput decode_primary_pass_output(const EncodedPrimaryPassOutput& e) {
  PrimaryPassOutput out;
  out.color = glm::vec3(e[0] & 0xffu, (e[0] >> 8) & 0xffu, (e[0] >> 16) & 0xffu) / 255.0f;
  out.index = e[1];
  out.normal = {snorm_value(e[2]), snorm_value(e[2] >> 8), snorm_value(e[2] >> 16)};
  out.sunlight_intensity = snorm_value(e[2] >> 24);
  const glm::vec2 halves = glm::unpackHalf2x16(e[3]);
  out.distance = halves.x;
  out.specular_intensity = halves.y;
  return out;
}

std::uint32_t lod_for_start_distance(float distance) {
  const float level = std::floor(std::fma(std::log2(distance), 1.0f / 3.0f, -8.0f / 3.0f));
  // The negated test also catches NaN, the logarithm of a negative distance; a distance of 0 gives
  // minus infinity and ends here too.
  if (!(level > 0.0f)) return 0;
  // 4294967040 is the largest float below 2^32; converting a larger one, such as infinity, to 32
  // bits would be undefined.
  return level >= 4294967040.0f ? 4294967040u : static_cast<std::uint32_t>(level);
}

}  // namespace graphics::pass::ray_marched
