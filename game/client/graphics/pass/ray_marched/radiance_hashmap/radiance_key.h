#pragma once
// The radiance key of a surface cell as the shaders encode it (shaders/radiance_key.glsl): two words with bit 31
// set, holding the voxel position wrapped to 12 bits per axis at the cell's level of detail, the object-and-level
// value and the normal's dominant axis with its sign. unwrap_key_voxel brings a world-grid key's wrapped voxel back
// to the cell next to the camera.

#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

namespace graphics::pass::ray_marched {

using RadianceKey = std::array<std::uint32_t, 2>;

// 0, 1 or 2 for the x, y or z component of the largest magnitude; ties go to x, then y.
std::uint32_t radiance_key_axis(glm::vec3 normal);
RadianceKey encode_radiance_key(glm::uvec3 voxel, std::uint32_t object_lod, glm::vec3 normal);
glm::uvec3 decode_key_voxel(const RadianceKey& key);
std::uint32_t decode_key_object_lod(const RadianceKey& key);
// The centre of the neighbouring voxel across the cell's face, relative to the voxel's position.
glm::vec3 decode_key_direct_offset(const RadianceKey& key);

// The world-grid voxel (in voxels of level `lod`) that wraps to `key_voxel` and lies within -2048 ... 2047 voxels of
// the camera (`camera_position` in full-resolution voxels) on each axis.
glm::ivec3 unwrap_key_voxel(glm::uvec3 key_voxel, std::uint32_t lod, glm::vec3 camera_position);

}  // namespace graphics::pass::ray_marched
