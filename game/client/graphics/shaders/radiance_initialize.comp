#version 450
// Starts every slot of the current work list with its cell's radiance of last frame, decayed, or with zero for a
// cell that was not visible then; overwrites whatever an older frame left in the slot. One invocation per entry,
// dispatched indirectly with the arguments at byte 16.
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 0
#include "radiance_hashmap.glsl"

layout(local_size_x = 64) in;

// Given by the pipeline: the most samples a slot carries over, and the decay of carried-over radiance.
layout(constant_id = 0) const float max_radiance = 0.0;
layout(constant_id = 1) const float radiance_attenuation = 0.0;

void store_current_radiance(uint slot, vec4 radiance) {
  const uint address = radiance_hashmap.map_layout.value_offset + 4u * slot;
  const vec4 scaled = float(ACCUMULATOR_DIVISOR) * radiance;
  radiance_hashmap.data[address] = wgsl_u32(scaled.x);
  radiance_hashmap.data[address + 1u] = wgsl_u32(scaled.y);
  radiance_hashmap.data[address + 2u] = wgsl_u32(scaled.z);
  radiance_hashmap.data[address + 3u] = wgsl_u32(scaled.w);
}

void main() {
  const uint slot = get_slot_from_worklist(worklist_entry_index(gl_GlobalInvocationID, gl_NumWorkGroups));
  if (slot == NONE_HASHMAP_INDEX) return;
  vec4 previous = load_previous_radiance(radiance_slot_key(slot));
  if (max_radiance < previous.w) previous *= max_radiance / previous.w;
  store_current_radiance(slot, radiance_attenuation * previous);
}
