#version 450
// One world march per pixel from a camera looking along +z and slightly down; each pixel writes its hit's tag.
#include "ray_marcher.glsl"

layout(local_size_x = WORKGROUP_LENGTH, local_size_y = WORKGROUP_LENGTH) in;

layout(std430, set = 1, binding = 0) readonly buffer Inputs {
  vec4 camera_position;
  uvec4 size;  // width, height
};
layout(std430, set = 1, binding = 1) buffer Outputs {
  uint tags[];
};

void main() {
  uvec2 pixel = gl_GlobalInvocationID.xy;
  if (pixel.x >= size.x || pixel.y >= size.y) return;
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size.xy) * 2.0 - 1.0;
  float aspect = float(size.x) / float(size.y);
  vec3 direction = vec3(uv.x * aspect * 0.414, -uv.y * 0.414 - 0.35, 1.0);
  MarchResult result = march(MarchCommand(Ray(camera_position.xyz, direction), MAX_FLOAT, 0u),
                             MarchOptions(false, 0.0, MarchThroughTag(0u, 0u)));
  tags[pixel.y * size.x + pixel.x] = result.tag;
}
