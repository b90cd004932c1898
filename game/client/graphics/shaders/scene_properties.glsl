// The per-frame uniform every marching pass reads (std140, 128 bytes; the C++ side checks the offsets).
// Declare it with the pass's binding:
//   layout(std140, set = 0, binding = N) uniform ScenePropertiesBlock { SceneProperties scene_properties; };
#ifndef BRICKRAY_SCENE_PROPERTIES_GLSL
#define BRICKRAY_SCENE_PROPERTIES_GLSL

struct SceneLighting {
  vec4 directional_light_color_ambient_intensity;  // rgb: light colour and strength, w: ambient intensity
  vec4 directional_light_direction;                // xyz: unit direction towards the light
};

struct SceneProperties {
  SceneLighting lighting;                           // offset 0
  mat4 camera_inverse_projection_oriented;          // offset 32: pixel (x, y, 1, 1) to world direction (/ w)
  vec4 camera_position_max_unit_depth;              // offset 96: camera position in voxels, depth coverage
  uvec4 indirect_array_sample_offset_dither;        // offset 112: noise layer, 2x2 sample offset, dither flag
};

const uint INDIRECT_LIGHTING_OFF = 2u;

#endif
