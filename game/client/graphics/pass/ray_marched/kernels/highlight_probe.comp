#version 450
// The primary pass's highlight for given directions towards the light, from the camera to the surface, and of the
// normal: its halfway vector and its intensity.
#include "primary_pass.glsl"

layout(local_size_x = 1) in;

struct ProbeInput {
  vec4 light;
  vec4 view;
  vec4 normal;
};

layout(std430, set = 0, binding = 0) readonly buffer Inputs { ProbeInput inputs[]; };
layout(std430, set = 0, binding = 1) buffer Outputs { vec4 halfway_specular[]; };

void main() {
  for (uint i = 0u; i < inputs.length(); ++i) {
    const ProbeInput probe = inputs[i];
    halfway_specular[i] = vec4(highlight_halfway(probe.light.xyz, probe.view.xyz),
                               specular_intensity(probe.light.xyz, probe.view.xyz, probe.normal.xyz));
  }
}
