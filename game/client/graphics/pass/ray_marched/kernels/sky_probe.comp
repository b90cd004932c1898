#version 450
// Shades the test's view directions with the sky block bound at its own group, and copies the SkyboxInput uniform
// field by field, so the test sees where the shaders find each field.
#include "sky.glsl"

layout(local_size_x = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 1) buffer Outputs {
  vec4 fields[15];  // the 240 bytes as read through the block's names
  vec4 colours[];
};

void main() {
  for (int c = 0; c < 4; ++c) fields[c] = skybox_input.camera_inverse_projection_oriented[c];
  for (int c = 0; c < 4; ++c) fields[4 + c] = skybox_input.sky_orientation[c];
  fields[8] = skybox_input.sun_color;
  fields[9] = skybox_input.moon_color;
  fields[10] = skybox_input.sun_background_color_size;
  fields[11] = skybox_input.moon_background_color_size;
  fields[12] = skybox_input.star_color;
  fields[13] = skybox_input.cloud_properties.offset_scale;
  fields[14] = skybox_input.cloud_properties.brightness_variation_density_falloff;
  for (uint i = 0u; i < directions.length(); ++i) colours[i] = vec4(sample_skybox(directions[i].xyz), 1.0);
}
