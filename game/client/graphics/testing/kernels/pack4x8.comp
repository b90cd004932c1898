#version 450
// Packs the test's colours with the shared packing functions, one word per colour.
#include "wgsl.glsl"

layout(local_size_x = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs { vec4 colours[8]; };
layout(std430, set = 0, binding = 1) buffer Outputs {
  uint unorm[8];
  uint snorm[8];
};

void main() {
  for (int i = 0; i < 8; ++i) {
    unorm[i] = wgsl_pack4x8unorm(colours[i]);
    snorm[i] = wgsl_pack4x8snorm(colours[i]);
  }
}
