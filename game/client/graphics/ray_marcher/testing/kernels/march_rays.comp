#version 450
// One march per invocation from the test's commands, the result written back whole.
#include "ray_marcher.glsl"

layout(local_size_x = 64) in;

struct MarchInput {
  vec4 position_end_distance;
  vec4 direction;
  uvec4 options;      // start lod, unit-depth limit on, its bits, 1 for march_through
  uvec4 through;      // mask, masked tag, object lod
  uvec4 start_voxel;  // march_through only
};

layout(std430, set = 1, binding = 0) readonly buffer Inputs {
  MarchInput inputs[];
};
layout(std430, set = 1, binding = 1) buffer Outputs {
  uvec4 outputs[];  // two per ray: tag, distance bits, object lod; voxel
};

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= inputs.length()) return;
  MarchInput command = inputs[i];
  Ray ray = Ray(command.position_end_distance.xyz, command.direction.xyz);
  MarchThroughTag through = MarchThroughTag(command.through.x, command.through.y);
  MarchResult result;
  if (command.options.w == 1u) {
    result = march_through(MarchThroughCommand(ray, command.position_end_distance.w, ObjectLod(command.through.z),
                                               command.start_voxel.xyz, through));
  } else {
    MarchOptions options = MarchOptions(command.options.y != 0u, uintBitsToFloat(command.options.z), through);
    result = march(MarchCommand(ray, command.position_end_distance.w, command.options.x), options);
  }
  outputs[2u * i] = uvec4(result.tag, floatBitsToUint(result.distance), result.object_lod.value, 0u);
  outputs[2u * i + 1u] = uvec4(result.voxel, 0u);
}
