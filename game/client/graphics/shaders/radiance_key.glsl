// The identity of a surface cell in the radiance hash map: one voxel face at one level of detail of the world grid
// or of one object, in two words whose bit 31 is always set (a zero word marks an empty slot).
//   x: bits 0-11 voxel x, 12-23 voxel y (each AND 0xfff), 24-25 the normal's dominant axis, 26 set when that
//      component is >= 0, 31 set;
//   y: bits 0-11 voxel z, 12-24 the 13-bit object-and-level value (bits 0-10 the object, 1024 for the world grid;
//      bits 11-12 the level of detail), 31 set.
// Voxel positions wrap every 4096 voxels of their level: a pass that casts rays from a world-grid key's cell first
// brings the voxel back next to the camera with unwrap_key_voxel, since the grids of coarser levels do not wrap
// with the same period.
#ifndef BRICKRAY_RADIANCE_KEY_GLSL
#define BRICKRAY_RADIANCE_KEY_GLSL

#include "wgsl.glsl"

struct RadianceKey {
  uvec2 value;
};

// 0, 1 or 2 for the x, y or z component of the largest magnitude; ties go to x, then y.
uint radiance_key_axis(vec3 normal) {
  const vec3 a = abs(normal);
  if (a.y <= a.x && a.z <= a.x) return 0u;
  return a.z <= a.y ? 1u : 2u;
}

RadianceKey encode_radiance_key(uvec3 voxel, uint object_lod, vec3 normal) {
  const uint axis = radiance_key_axis(normal);
  const uint direct_offset = axis | (normal[axis] >= 0.0 ? 4u : 0u);
  const uvec3 wrapped = voxel & 0xfffu;
  const uint x = wrapped.x | (wrapped.y << 12) | (direct_offset << 24) | 0x80000000u;
  const uint y = wrapped.z | ((object_lod & 0x1fffu) << 12) | 0x80000000u;
  return RadianceKey(uvec2(x, y));
}

uvec3 decode_key_voxel(RadianceKey key) {
  return uvec3(key.value.x & 0xfffu, (key.value.x >> 12) & 0xfffu, key.value.y & 0xfffu);
}

uint decode_key_object_lod(RadianceKey key) { return (key.value.y >> 12) & 0x1fffu; }

// Added to the voxel's position: the centre of the neighbouring voxel across the face the normal points through.
vec3 decode_key_direct_offset(RadianceKey key) {
  vec3 offset = vec3(0.5);
  offset[(key.value.x >> 24) & 3u] = ((key.value.x >> 26) & 3u) != 0u ? 1.5 : -0.5;
  return offset;
}

// The world-grid voxel (in voxels of level `lod`) whose wrapped position is `key_voxel` and which lies within
// -2048 ... 2047 voxels of the camera (`camera_position` in full-resolution voxels) along each axis: every cell the
// grids hold lies that close, so the representative is the cell itself. Keys of objects need no unwrapping.
ivec3 unwrap_key_voxel(uvec3 key_voxel, uint lod, vec3 camera_position) {
  const ivec3 camera = wgsl_i32(floor(camera_position / float(1u << lod)));
  const uvec3 ahead = (key_voxel - uvec3(camera)) & 0xfffu;
  return ivec3(uvec3(camera) + (ahead ^ 0x800u) - 0x800u);
}

#endif
