#version 450
// Runs the shared arithmetic functions on the test's inputs, one output table per function.
#include "wgsl.glsl"

layout(local_size_x = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs {
  float floats[8];
  uint words[8];
  vec4 colours[4];
  vec4 smooth_cases[4];  // edge0, edge1, x
};
layout(std430, set = 0, binding = 1) buffer Outputs {
  int to_i32[8];
  uint to_u32[8];
  uint first_trailing[8];
  uint count_ones[8];
  uint shifted[8];  // 1 << words[i]
  uint unorm[4];
  uint snorm[4];
  float smoothed[4];
};

void main() {
  for (int i = 0; i < 8; ++i) {
    to_i32[i] = wgsl_i32(floats[i]);
    to_u32[i] = wgsl_u32(floats[i]);
    first_trailing[i] = wgsl_first_trailing_bit(words[i]);
    count_ones[i] = wgsl_count_one_bits(words[i]);
    shifted[i] = wgsl_shl(1u, words[i]);
  }
  for (int i = 0; i < 4; ++i) {
    unorm[i] = wgsl_pack4x8unorm(colours[i]);
    snorm[i] = wgsl_pack4x8snorm(colours[i]);
    smoothed[i] = wgsl_smoothstep(smooth_cases[i].x, smooth_cases[i].y, smooth_cases[i].z);
  }
}
