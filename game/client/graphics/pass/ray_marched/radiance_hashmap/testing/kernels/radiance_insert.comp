#version 450
// Stands in for the passes that fill the map: invocation i inserts key i into the current half, notes its slot
// and, when asked, adds one sample of the given radiance to it.
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 0
#define RADIANCE_HASHMAP_ATOMIC
#include "radiance_hashmap.glsl"

layout(local_size_x = 64) in;

struct Insertion {
  uvec2 key;
  uint add;  // nonzero: add the radiance as one sample
  uint padding;
  vec4 radiance;
};
layout(std430, set = 0, binding = 1) readonly buffer Insertions { Insertion insertions[]; };
layout(std430, set = 0, binding = 2) buffer Slots { uint slots[]; };

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= insertions.length()) return;
  const uint slot = insert_radiance_key(RadianceKey(insertions[i].key));
  slots[i] = slot;
  if (insertions[i].add != 0u) add_radiance(slot, encode_radiance(insertions[i].radiance.rgb));
}
