#version 450
// Reads the map as the lighting passes do: per key its value in the previous half, per index the slot of the
// current work list and that slot's current value.
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 0
#define RADIANCE_HASHMAP_READ_ONLY
#include "radiance_hashmap.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 1) readonly buffer Keys { uvec2 keys[]; };
struct Lookup {
  vec4 previous;  // load_previous_radiance(keys[i])
  vec4 current;   // get_radiance(get_slot_from_worklist(i))
  uint worklist_slot;
  uint padding[3];
};
layout(std430, set = 0, binding = 2) buffer Lookups { Lookup lookups[]; };

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= keys.length()) return;
  lookups[i].previous = load_previous_radiance(RadianceKey(keys[i]));
  const uint slot = get_slot_from_worklist(i);
  lookups[i].worklist_slot = slot;
  lookups[i].current = get_radiance(slot);
}
