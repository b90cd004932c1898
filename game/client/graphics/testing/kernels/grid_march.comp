#version 450
// The machine's ray-march yardstick: one invocation per pixel, a 64-step 3-D DDA through a 16 x 16 x 48 grid of
// words with one texel load per step; each pixel writes the number of steps taken before a present cell.
#include "wgsl.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform utexture3D grid;
layout(std430, set = 0, binding = 1) buffer Outputs { uint hits[]; };

layout(constant_id = 0) const uint WIDTH = 320;
layout(constant_id = 1) const uint HEIGHT = 180;

void main() {
  uvec2 pixel = gl_GlobalInvocationID.xy;
  if (pixel.x >= WIDTH || pixel.y >= HEIGHT) return;
  uvec3 size = wgsl_texture_dimensions(grid, 0);
  vec2 uv = (vec2(pixel) + 0.5) / vec2(WIDTH, HEIGHT) * 2.0 - 1.0;
  vec3 origin = vec3(8.0, 8.0, 0.5);
  vec3 direction = normalize(vec3(uv.x * 0.9, uv.y * 0.5, 1.0));
  ivec3 cell = wgsl_i32(floor(origin));
  ivec3 step_dir = ivec3(sign(direction));
  vec3 inverse = 1.0 / max(abs(direction), vec3(1e-6));
  vec3 next = (vec3(cell) + max(vec3(step_dir), vec3(0.0)) - origin) / direction;
  next = mix(next, vec3(1e30), equal(direction, vec3(0.0)));
  uint steps = 0u;
  for (; steps < 64u; ++steps) {
    if (any(lessThan(cell, ivec3(0))) || any(greaterThanEqual(uvec3(cell), size))) break;
    if (texelFetch(grid, cell, 0).x >= 0x40000000u) break;
    if (next.x < next.y && next.x < next.z) {
      cell.x += step_dir.x;
      next.x += inverse.x;
    } else if (next.y < next.z) {
      cell.y += step_dir.y;
      next.y += inverse.y;
    } else {
      cell.z += step_dir.z;
      next.z += inverse.z;
    }
  }
  hits[pixel.y * WIDTH + pixel.x] = steps;
}
