#version 450
// Copies every field of the scene properties uniform, by name, into a plain array of 32 words.
#include "scene_properties.glsl"

layout(local_size_x = 1) in;

layout(std140, set = 0, binding = 0) uniform ScenePropertiesBlock { SceneProperties scene_properties; };
layout(std430, set = 0, binding = 1) buffer Outputs { uint words[32]; };

void put(int at, vec4 v) {
  for (int i = 0; i < 4; ++i) words[at + i] = floatBitsToUint(v[i]);
}

void main() {
  put(0, scene_properties.lighting.directional_light_color_ambient_intensity);
  put(4, scene_properties.lighting.directional_light_direction);
  for (int c = 0; c < 4; ++c) put(8 + 4 * c, scene_properties.camera_inverse_projection_oriented[c]);
  put(24, scene_properties.camera_position_max_unit_depth);
  for (int i = 0; i < 4; ++i) words[28 + i] = scene_properties.indirect_array_sample_offset_dither[i];
}
