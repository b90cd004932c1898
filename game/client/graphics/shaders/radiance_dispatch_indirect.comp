#version 450
// Turns the work-list lengths into indirect dispatch arguments, one 64-invocation workgroup per 64 entries, so the
// maintenance programs run over the listed slots without the CPU reading anything back; a list longer than one row
// of MAX_DISPATCH_WORKGROUPS workgroups takes several rows. One workgroup of one.
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 0
#define RADIANCE_HASHMAP_READ_ONLY
#include "radiance_hashmap.glsl"

layout(local_size_x = 1) in;

// Indirect arguments at byte 0 (previous work list) and byte 16 (current work list).
layout(std430, set = 0, binding = 1) buffer DispatchIndirectParameters {
  uint previous_worklist_count[3];
  uint padding_0;
  uint worklist_count[3];
  uint padding_1;
} dispatch_indirect_counts;

uint required_dispatch_count(uint entries) {
  return (entries + RADIANCE_WORKGROUP_LENGTH - 1u) / RADIANCE_WORKGROUP_LENGTH;
}

// (workgroups per row, rows, 1): a single row up to the limit, so short lists dispatch (n, 1, 1).
uvec3 dispatch_arguments(uint entries) {
  const uint groups = required_dispatch_count(entries);
  const uint rows = max(1u, (groups + MAX_DISPATCH_WORKGROUPS - 1u) / MAX_DISPATCH_WORKGROUPS);
  return uvec3(min(groups, MAX_DISPATCH_WORKGROUPS), rows, 1u);
}

void main() {
  const uint i = radiance_hashmap.map_layout.worklist_count_index;
  const uvec3 current = dispatch_arguments(radiance_hashmap.worklist_lengths[i]);
  const uvec3 previous = dispatch_arguments(radiance_hashmap.worklist_lengths[1u - i]);
  dispatch_indirect_counts.worklist_count[0] = current.x;
  dispatch_indirect_counts.worklist_count[1] = current.y;
  dispatch_indirect_counts.worklist_count[2] = current.z;
  dispatch_indirect_counts.previous_worklist_count[0] = previous.x;
  dispatch_indirect_counts.previous_worklist_count[1] = previous.y;
  dispatch_indirect_counts.previous_worklist_count[2] = previous.z;
}
