// What the primary pass leaves per render pixel for the later passes, packed into one rgba32uint texel:
//   r  colour, 8 bits per channel (unorm), top byte 0
//   g  the radiance hash map slot of the hit cell, NONE_HASHMAP_INDEX (0xffffffff) for the sky and emissive voxels
//   b  normal x, y, z and the sunlight term, 8 bits each (snorm)
//   a  distance (low half) and highlight (high half), binary16
// The distance is clamped to 65,504, the largest finite binary16: coarse-level hits lie past it, and an infinity
// there would turn into NaN weights and radiance downstream.
// Also the start level of the pass's march, where the ray marcher block is included first (it names the grid's
// sizes); passes that only read the texel need nothing else.
#ifndef BRICKRAY_PRIMARY_PASS_GLSL
#define BRICKRAY_PRIMARY_PASS_GLSL

#include "wgsl.glsl"

const float MAX_PACKED_DISTANCE = 65504.0;

struct PrimaryPassOutput {
  vec3 color;
  float distance;  // in units of the pixel's ray direction; 0 for the sky and emissive voxels
  uint index;
  vec3 normal;  // world space; zero without a slot
  float specular_intensity;
  float sunlight_intensity;
};

uvec4 encode_primary_pass_output(PrimaryPassOutput output_value) {
  const float distance = min(output_value.distance, MAX_PACKED_DISTANCE);
  return uvec4(wgsl_pack4x8unorm(vec4(output_value.color, 0.0)), output_value.index,
               wgsl_pack4x8snorm(vec4(output_value.normal, output_value.sunlight_intensity)),
               packHalf2x16(vec2(distance, output_value.specular_intensity)));
}

PrimaryPassOutput decode_primary_pass_output(uvec4 encoded) {
  const vec4 normal_sunlight = unpackSnorm4x8(encoded.b);
  const vec2 distance_specular = unpackHalf2x16(encoded.a);
  return PrimaryPassOutput(unpackUnorm4x8(encoded.r).rgb, distance_specular.x, encoded.g, normal_sunlight.xyz,
                           distance_specular.y, normal_sunlight.w);
}

const float SPECULAR_WEIGHT = 0.15;
const float SPECULAR_EXPONENT = 32.0;

// The direction halfway between the one towards the light and the one back towards the camera (`view` points from
// the camera to the surface; both unit length). A light straight behind the surface as the camera sees it
// (light = view, e.g. a camera right below a voxel centre under an axis-aligned sun) has none: zero, where normalize
// would give NaN that some drivers carry through max() into the composite.
vec3 highlight_halfway(vec3 light, vec3 view) {
  const vec3 sum = light - view;
  return dot(sum, sum) > 0.0 ? normalize(sum) : vec3(0.0);
}

// Blinn-Phong, exponent 32 and weight 0.15: at most 0.15.
float specular_intensity(vec3 light, vec3 view, vec3 normal) {
  return SPECULAR_WEIGHT * pow(max(0.0, dot(highlight_halfway(light, view), normal)), SPECULAR_EXPONENT);
}

#ifdef BRICKRAY_RAY_MARCHER_GLSL
// floor((log2(d) - 8) / 3): level 0 below 2048, 1 from 2048, 2 from 16384, 3 (no level left) from 131072;
// negative as 0.
uint lod_for_start_distance(float distance) {
  return wgsl_u32(floor(fma(log2(distance), 1.0 / float(LOG2_GRID_TEXTURE_LENGTH - 1u),
                            -float(LOG2_MAX_OBJECT_LENGTH) / float(LOG2_GRID_TEXTURE_LENGTH - 1u))));
}
#endif

#endif
