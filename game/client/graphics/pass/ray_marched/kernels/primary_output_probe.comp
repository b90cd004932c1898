#version 450
// Packs the test's primary pass outputs as the pass does, unpacks them again, and gives the start level of each
// input's start distance.
#include "ray_marcher.glsl"
#include "primary_pass.glsl"

layout(local_size_x = 1) in;

struct ProbeInput {
  vec4 color_distance;
  vec4 normal_sunlight;
  vec4 specular_index_start;  // specular, index (bits), start distance
};
struct ProbeOutput {
  uvec4 encoded;
  vec4 color_distance;
  vec4 normal_sunlight;
  uvec4 index_lod;  // index, start level
  vec4 specular;
};

layout(std430, set = 1, binding = 0) readonly buffer Inputs { ProbeInput inputs[]; };
layout(std430, set = 1, binding = 1) buffer Outputs { ProbeOutput outputs[]; };

void main() {
  for (uint i = 0u; i < inputs.length(); ++i) {
    const ProbeInput probe = inputs[i];
    const PrimaryPassOutput value = PrimaryPassOutput(
        probe.color_distance.xyz, probe.color_distance.w, floatBitsToUint(probe.specular_index_start.y),
        probe.normal_sunlight.xyz, probe.specular_index_start.x, probe.normal_sunlight.w);
    const uvec4 encoded = encode_primary_pass_output(value);
    const PrimaryPassOutput decoded = decode_primary_pass_output(encoded);
    outputs[i].encoded = encoded;
    outputs[i].color_distance = vec4(decoded.color, decoded.distance);
    outputs[i].normal_sunlight = vec4(decoded.normal, decoded.sunlight_intensity);
    outputs[i].index_lod = uvec4(decoded.index, lod_for_start_distance(probe.specular_index_start.z), 0u, 0u);
    outputs[i].specular = vec4(decoded.specular_intensity);
  }
}
