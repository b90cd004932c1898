#version 450
// Removes every key of the previous half that its work list names, so that half is empty when it becomes the
// current one next frame; values stay until a later initialize overwrites them. One invocation per previous
// work-list entry, dispatched indirectly with the arguments at byte 0.
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 0
#include "radiance_hashmap.glsl"

layout(local_size_x = 64) in;

void main() {
  const uint p = 1u - radiance_hashmap.map_layout.worklist_count_index;
  const uint x = worklist_entry_index(gl_GlobalInvocationID, gl_NumWorkGroups);
  if (x >= radiance_hashmap.worklist_lengths[p]) return;
  const uint slot = radiance_hashmap.data[radiance_hashmap.map_layout.previous_worklist_offset + x];
  radiance_hashmap.data[radiance_hashmap.map_layout.previous_key_offset + 2u * slot] = 0u;
  radiance_hashmap.data[radiance_hashmap.map_layout.previous_key_offset + 2u * slot + 1u] = 0u;
}
