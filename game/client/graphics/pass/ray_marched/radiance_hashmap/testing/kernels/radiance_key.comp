#version 450
// Runs the key block on the test's cases: encoding, decoding and unwrapping.
#include "radiance_key.glsl"

layout(local_size_x = 1) in;

struct KeyCase {
  uvec4 voxel_object_lod;  // xyz voxel, w object-and-level value
  vec4 normal;
  vec4 camera_position;
  uvec4 lod;               // x
};
struct KeyResult {
  uvec4 key_object_lod;    // xy the key, z its object-and-level value
  uvec4 voxel;
  vec4 direct_offset;
  ivec4 unwrapped;
};
layout(std430, set = 0, binding = 0) readonly buffer Cases { KeyCase cases[]; };
layout(std430, set = 0, binding = 1) buffer Results { KeyResult results[]; };

void main() {
  for (uint i = 0u; i < cases.length(); ++i) {
    const KeyCase c = cases[i];
    const RadianceKey key = encode_radiance_key(c.voxel_object_lod.xyz, c.voxel_object_lod.w, c.normal.xyz);
    results[i].key_object_lod = uvec4(key.value, decode_key_object_lod(key), 0u);
    results[i].voxel = uvec4(decode_key_voxel(key), 0u);
    results[i].direct_offset = vec4(decode_key_direct_offset(key), 0.0);
    results[i].unwrapped = ivec4(unwrap_key_voxel(decode_key_voxel(key), c.lod.x, c.camera_position.xyz), 0);
  }
}
