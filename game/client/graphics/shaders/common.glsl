// What every marching program shares: workgroup shape, bind group numbers, pixel ids packed in one word, the view
// ray of a pixel and the object transforms. Needs the scene properties block (included here).
#ifndef BRICKRAY_COMMON_GLSL
#define BRICKRAY_COMMON_GLSL

#include "scene_properties.glsl"

const uint LOG2_WORKGROUP_LENGTH = 3u;
// Side of the 8 x 8 x 1 workgroups of the per-pixel passes.
const uint WORKGROUP_LENGTH = 1u << LOG2_WORKGROUP_LENGTH;
// Rays per pixel for reflective or refractive materials.
const uint MAX_MARCH_ITERATIONS = 4u;
#define RAY_MARCHER_BIND_GROUP 0
#define SKYBOX_BIND_GROUP 1

uint encode_id(uvec2 id) { return id.x | (id.y << 16); }

uvec2 decode_id(uint id) { return uvec2(id & 0xFFFFu, id >> 16); }

vec3 project(vec4 v) { return v.xyz / v.w; }

// Not normalised: the depth along the view axis stays proportional to the ray parameter.
vec3 get_ray_direction(SceneProperties properties, uvec2 pixel_id) {
  return project(properties.camera_inverse_projection_oriented * vec4(float(pixel_id.x), float(pixel_id.y), 1.0, 1.0));
}

// `transform` maps world to object space (row i is transform[i].xyz, translation transform[i].w); these undo it.
vec3 transform_object_position(mat3x4 transform, vec3 position) {
  mat3 rotation_transposed = mat3(transform[0].xyz, transform[1].xyz, transform[2].xyz);
  vec3 translation = vec3(transform[0].w, transform[1].w, transform[2].w);
  return rotation_transposed * (position - translation);
}

void transform_object_position_normal(mat3x4 transform, inout vec3 position, inout vec3 normal) {
  mat3 rotation_transposed = mat3(transform[0].xyz, transform[1].xyz, transform[2].xyz);
  vec3 translation = vec3(transform[0].w, transform[1].w, transform[2].w);
  position = rotation_transposed * (position - translation);
  normal = rotation_transposed * normal;
}

#endif
