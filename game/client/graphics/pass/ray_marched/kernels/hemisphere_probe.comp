#version 450
// Draws the test's hemisphere samples: per case a normal, a pixel and a layer.
layout(set = 0, binding = 0) uniform texture2DArray hemisphere_noise_input;
#include "hemisphere_noise.glsl"

layout(local_size_x = 1) in;

struct SampleCase {
  vec4 normal;
  uvec4 pixel_layer;  // x, y pixel; z layer
};
layout(std430, set = 0, binding = 1) readonly buffer Cases { SampleCase cases[]; };
layout(std430, set = 0, binding = 2) buffer Samples { vec4 samples[]; };  // direction, pdf

void main() {
  for (uint i = 0u; i < cases.length(); ++i) {
    const HemisphereSample s =
        random_hemisphere_vector(cases[i].normal.xyz, cases[i].pixel_layer.xy, cases[i].pixel_layer.z);
    samples[i] = vec4(s.direction, s.pdf);
  }
}
