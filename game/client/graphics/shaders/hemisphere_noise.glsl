// Cosine-weighted random directions around a surface normal, looked up in "Cosine hemisphere noise texture"
// (8 layers of 128 x 128 directions around +y; one layer per frame, the pattern repeating every 128 pixels).
// Declare the texture before including, at the pass's own binding:
//   layout(set = 1, binding = 1) uniform texture2DArray hemisphere_noise_input;
//   #include "hemisphere_noise.glsl"
#ifndef BRICKRAY_HEMISPHERE_NOISE_GLSL
#define BRICKRAY_HEMISPHERE_NOISE_GLSL

#include "wgsl.glsl"

struct HemisphereSample {
  vec3 direction;  // unit, world space
  float pdf;       // twice the cosine between the direction and the normal
};

// The unit direction around +y of a pixel in one layer.
vec3 hemisphere_noise(uvec2 position, uint sample_index) {
  const vec3 texel = texelFetch(hemisphere_noise_input, ivec3(position & 127u, int(sample_index)), 0).rgb;
  return normalize(fma(vec3(2.0, 1.0, 2.0), texel, vec3(-1.0, 0.0, -1.0)));
}

// The pixel's direction of this frame's layer turned into the hemisphere around `normal`.
HemisphereSample random_hemisphere_vector(vec3 normal, uvec2 pixel, uint sample_index) {
  const vec3 v = hemisphere_noise(pixel, sample_index);
  const vec3 other = abs(normal.z) < abs(normal.x) ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  const vec3 t = normalize(cross(other, normal));
  const vec3 b = cross(t, normal);
  return HemisphereSample(mat3(t, normal, b) * v, 2.0 * v.y);
}

#endif
