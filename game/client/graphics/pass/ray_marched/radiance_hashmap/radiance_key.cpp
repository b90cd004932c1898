/*
 * Packs a surface cell into two 32-bit words and reads the parts back with matching shifts and
 * masks, so a field's layout must change in the encoder and decoders together. Encoding drops all
 * but the low 12 bits of each voxel coordinate. Unwrapping restores the rest from a camera
 * position, which must be near enough to the voxel.
 */
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_key.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>

namespace graphics::pass::ray_marched {

namespace {

// Saturating, NaN as 0, as the shaders convert.
std::int32_t to_i32(float x) {
  if (std::isnan(x)) return 0;
  // The upper bound is the largest float below 2^31, as converting 2^31 itself would be undefined.
  return static_cast<std::int32_t>(std::clamp(x, -2147483648.0f, 2147483520.0f));
}

}  // namespace

std::uint32_t radiance_key_axis(glm::vec3 normal) {
  const glm::vec3 a = glm::abs(normal);
  if (a.y <= a.x && a.z <= a.x) return 0;
  return a.z <= a.y ? 1 : 2;
}

RadianceKey encode_radiance_key(glm::uvec3 voxel, std::uint32_t object_lod, glm::vec3 normal) {
  const std::uint32_t axis = radiance_key_axis(normal);
  const std::uint32_t direct_offset = axis | (normal[static_cast<int>(axis)] >= 0.0f ? 4u : 0u);
  const glm::uvec3 wrapped = voxel & 0xfffu;
  return {wrapped.x | (wrapped.y << 12) | (direct_offset << 24) | 0x80000000u,
          wrapped.z | ((object_lod & 0x1fffu) << 12) | 0x80000000u};
}

glm::uvec3 decode_key_voxel(const RadianceKey& key) {
  return {key[0] & 0xfffu, (key[0] >> 12) & 0xfffu, key[1] & 0xfffu};
}

std::uint32_t decode_key_object_lod(const RadianceKey& key) { return (key[1] >> 12) & 0x1fffu; }

glm::vec3 decode_key_direct_offset(const RadianceKey& key) {
  glm::vec3 offset(0.5f);
  offset[static_cast<int>((key[0] >> 24) & 3u)] = ((key[0] >> 26) & 3u) != 0 ? 1.5f : -0.5f;
  return offset;
}

glm::ivec3 unwrap_key_voxel(glm::uvec3 key_voxel, std::uint32_t lod, glm::vec3 camera_position) {
  const float cell = static_cast<float>(1u << lod);
  const glm::ivec3 camera(to_i32(std::floor(camera_position.x / cell)), to_i32(std::floor(camera_position.y / cell)),
                          to_i32(std::floor(camera_position.z / cell)));
  // In unsigned words, which wrap as the shaders' integers do.
  const glm::uvec3 ahead = (key_voxel - glm::uvec3(camera)) & 0xfffu;
  // The xor and subtraction read the 12-bit distance as signed: key 4 with the camera in cell 4090
  // gives 10, so 4100; key 4076 with the camera in cell -10 gives 4086, read as -10, so -20.
  return glm::ivec3(glm::uvec3(camera) + (ahead ^ 0x800u) - 0x800u);
}

}  // namespace graphics::pass::ray_marched
