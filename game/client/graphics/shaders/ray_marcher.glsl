// The world march: a ray walked through the three level-of-detail grids of the grid texture and, inside each
// region, through the packed tree of the intersection buffer until it meets a present voxel.
//
// Grid texel ((p >> (8 + lod)) & 15, with z + 16 lod) holds a region's root word index, 0 for a region without
// voxels (word 0 is an empty node) or EMPTY_INTERSECTION_POINTER for no region, which sends the ray on to the next
// coarser grid. A node at even word p holds its 64-bit child mask in words p and p + 1, then one word per set bit
// in ascending child order: the relative index of the child node (levels 1-3) or the voxel word (level 0).
//
// Side distances rely on IEEE division: x / 0 is an infinity (a zero direction component counts as positive).
// Needs the wgsl, encoded position and march-through blocks (included here).
#ifndef BRICKRAY_RAY_MARCHER_GLSL
#define BRICKRAY_RAY_MARCHER_GLSL

#include "wgsl.glsl"
#include "common.glsl"
#include "encoded_position.glsl"
#include "march_through.glsl"

const uint BRICK_ENTRIES = 64u;
const uint BRICK_MASK = 3u;
const uint LOG2_MAX_OBJECTS = 10u;
// Object id MAX_OBJECTS stands for the world grid.
const uint MAX_OBJECTS = 1u << LOG2_MAX_OBJECTS;
const uint EMPTY_SLICE_MAX = 1u << (LOG2_MAX_OBJECTS + 1u);
// Pointer + 1 and length - 1 of an ObjectSlice in one addition.
const uint SLICE_INCREMENT = 0xFFFFF001u;
const uint EMPTY_INTERSECTION_POINTER = 0xFFFFFFFFu;
const uint LOG2_GRID_TEXTURE_LENGTH = 4u;
const uint GRID_TEXTURE_LENGTH_MASK = 15u;
const uint LEVELS_OF_DETAIL = 3u;
const uint MAX_INTERSECTION_BUFFER_DEPTH = 4u;
const uint MAX_INTERSECTION_BUFFER_LEVEL = 3u;
const uint LOG2_MAX_OBJECT_LENGTH = 8u;
const uint MAX_OBJECT_LENGTH = 1u << LOG2_MAX_OBJECT_LENGTH;
const uint MAX_OBJECT_LIST_ENTRIES = 2048u;
const float MAX_FLOAT = 3.40282346638528859812e+38;

struct Ray {
  vec3 position;
  vec3 direction;  // not normalised
};

struct BrickMask {
  uvec2 values;  // x: bits 0-31, y: bits 32-63
};

struct BrickMaskEntry {
  BrickMask mask;
  uint entry_pointer;  // the node's word index
};

// Bits 0-10 object id (MAX_OBJECTS = the world grid), bits 11-12 level of detail.
struct ObjectLod {
  uint value;
};

// Bits 0-11 pointer into the object index list (0-1 the lane, 2-9 the vec4), bits 12-31 indices left.
struct ObjectSlice {
  uint value;
};

struct Octant {
  uint value;  // bit a set when direction[a] >= 0
};

struct GridEntry {
  uint entry_pointer;
  ObjectSlice object_slice;
};

struct MarchCommand {
  Ray ray;
  float end_distance;
  uint start_lod;
};

struct MarchThroughCommand {
  Ray ray;
  float end_distance;
  ObjectLod object_lod;
  uvec3 start_voxel;
  MarchThroughTag through_tag;
};

struct MarchIntersectionBufferCommand {
  float end_distance;
  uint level_of_detail;
  uint intersection_pointer;
  ObjectLod object_lod;
  Ray ray;
};

struct MarchObjectCommand {
  float end_distance;
  uint intersection_pointer;
  uint object_id;
  Ray ray;
  float start_distance;
};

struct MarchOptions {
  bool enable_max_unit_depth;
  float max_unit_depth;
  MarchThroughTag march_through;
};

struct MarchResult {
  uint tag;  // 0: nothing hit
  float distance;
  uvec3 voxel;  // in the units of the hit region's level of detail
  ObjectLod object_lod;
};

// std140, 64 bytes: the world-to-object transform (object = (p, 1) * transform), then the root word index in x and
// the bounds in y, z, w (bits 0-7 the minimum, bits 16-23 the maximum minus one).
struct ObjectEntry {
  mat3x4 transform;
  uvec4 intersection_pointer_bounds;
};

struct MarchGridData {
  uvec4 object_indices[MAX_OBJECT_LIST_ENTRIES];
  uvec4 march_masks[8][64];  // [octant][child]: x bits 0-31 and y bits 32-63 of the children still reachable
};

layout(set = RAY_MARCHER_BIND_GROUP, binding = 0) uniform utexture3D grid_texture;
layout(std430, set = RAY_MARCHER_BIND_GROUP, binding = 1) readonly buffer IntersectionBufferAlign2 {
  uvec2 intersection_buffer_align2[];
};
layout(std430, set = RAY_MARCHER_BIND_GROUP, binding = 2) readonly buffer IntersectionBuffer {
  uint intersection_buffer[];
};
layout(std140, set = RAY_MARCHER_BIND_GROUP, binding = 3) uniform ObjectBuffer {
  ObjectEntry object_buffer[MAX_OBJECTS];
};
layout(std140, set = RAY_MARCHER_BIND_GROUP, binding = 4) uniform MarchGridDataBuffer {
  MarchGridData march_grid_data_buffer;
};

bool bit_set(BrickMask mask, uint index) {
  uint word = index < 32u ? mask.values.x : mask.values.y;
  return ((word >> (index & 31u)) & 1u) != 0u;
}

uint lod(ObjectLod value) { return (value.value >> 11) & 3u; }

ObjectLod pack_object_lod(uint id, uint level_of_detail) {
  return ObjectLod((id & ~(3u << 11)) | ((level_of_detail & 3u) << 11));
}

uint object(ObjectLod value) { return value.value & 0x7FFu; }

// The number of set bits below `index`: where the child's word lies behind the mask.
uint pop_index(BrickMask mask, uint index) {
  if (index < 32u) return wgsl_count_one_bits(mask.values.x & ((1u << index) - 1u));
  return wgsl_count_one_bits(mask.values.x) + wgsl_count_one_bits(mask.values.y & ((1u << (index & 31u)) - 1u));
}

bool object_slice_not_empty(ObjectSlice slice) { return slice.value > EMPTY_SLICE_MAX; }

float min_component_vec3(vec3 v) { return min(v.x, min(v.y, v.z)); }
float max_component_vec3(vec3 v) { return max(v.x, max(v.y, v.z)); }

// Ties go to the lower index.
uint min_component_vec3_index(vec3 v) {
  if (v.x <= v.y && v.x <= v.z) return 0u;
  return v.y <= v.z ? 1u : 2u;
}
uint max_component_vec3_index(vec3 v) {
  if (v.x >= v.y && v.x >= v.z) return 0u;
  return v.y >= v.z ? 1u : 2u;
}

// Component `index` of a vector, read and written through selects: lavapipe keeps a vector indexed by a varying
// value in memory instead of in registers, which costs more than the selects.
float component(vec3 v, uint index) { return index == 0u ? v.x : (index == 1u ? v.y : v.z); }
uint component(uvec3 v, uint index) { return index == 0u ? v.x : (index == 1u ? v.y : v.z); }
bvec3 axis_mask(uint index) { return equal(uvec3(index), uvec3(0u, 1u, 2u)); }
vec3 with_component(vec3 v, uint index, float value) { return mix(v, vec3(value), axis_mask(index)); }
uvec3 with_component(uvec3 v, uint index, uint value) { return mix(v, uvec3(value), axis_mask(index)); }

GridEntry read_grid(uvec3 position, uint level_of_detail) {
  uvec3 texel = (position >> (8u + level_of_detail)) & GRID_TEXTURE_LENGTH_MASK;
  texel.z += level_of_detail << LOG2_GRID_TEXTURE_LENGTH;
  uvec2 entry = texelFetch(grid_texture, ivec3(texel), 0).xy;
  return GridEntry(entry.x, ObjectSlice(entry.y));
}

uint read_intersection_buffer(uint offset) { return intersection_buffer[offset]; }

// `offset` is even: one aligned two-word load.
uvec2 read_intersection_buffer_vec2(uint offset) { return intersection_buffer_align2[offset >> 1]; }

BrickMaskEntry read_intersection_buffer_brick(uint offset) {
  return BrickMaskEntry(BrickMask(read_intersection_buffer_vec2(offset)), offset);
}

uint read_increment_object_slice(inout ObjectSlice slice) {
  uint index = march_grid_data_buffer.object_indices[(slice.value >> 2) & 255u][slice.value & 3u];
  slice.value += SLICE_INCREMENT;
  return index;
}

float convert_f32(uint value) { return uintBitsToFloat(value); }

ivec3 integer_floor(vec3 v) { return wgsl_i32(floor(v)); }

Octant encode_direction_octant(vec3 direction) {
  uvec3 positive = uvec3(lessThanEqual(vec3(0.0), direction));
  return Octant(positive.x | (positive.y << 1) | (positive.z << 2));
}

// Moves one child cell along axis `min_index`; true when the step left the 4 x 4 x 4 node.
bool increment_entry_voxel(inout uint entry_index, uint min_index, inout uvec3 current_voxel,
                           float direction_component) {
  bool positive = 0.0 <= direction_component;
  uint step = positive ? 1u : 0xFFFFFFFFu;
  entry_index += step << (2u * min_index);
  uint previous = component(current_voxel, min_index);
  uint next = previous + step;
  bool changed = wgsl_first_trailing_bit(positive ? next : previous) >= 2u;
  current_voxel = with_component(current_voxel, min_index, next);
  return changed;
}

// Steps child by child (current_voxel in child units) until a set child or the node's edge; true at the edge.
// min_index comes back as the axis of the last step: the caller climbs across that boundary and keeps that
// coordinate exact. Written without an early return from the loop: llvmpipe mis-steps such loops when neighbouring
// invocations diverge.
bool dda(inout uint entry_index, inout uint min_index, inout float current_distance, inout uvec3 current_voxel,
         BrickMask mask, vec3 direction, vec3 sides, float step_size) {
  vec3 side = sides;
  // The same division per axis as one step at a time would make, done once.
  vec3 delta = vec3(step_size) / abs(direction);
  bool changed = false;
  bool walking = true;
  while (walking) {
    float c = component(direction, min_index);
    side = with_component(side, min_index, component(side, min_index) + component(delta, min_index));
    changed = increment_entry_voxel(entry_index, min_index, current_voxel, c);
    if (changed || bit_set(mask, entry_index)) {
      walking = false;
    } else {
      min_index = min_component_vec3_index(side);
      current_distance = component(side, min_index);
    }
  }
  return changed;
}

// The ray parameter at which the ray leaves, on each axis, the cell of edge 2^log2_region_length holding the voxel.
vec3 side_distance_for_ray(uvec3 current_voxel, uint log2_region_length, Ray ray) {
  uvec3 base = current_voxel & uvec3(wgsl_shl(0xFFFFFFFFu, log2_region_length));
  vec3 size = vec3(float(wgsl_shl(1u, log2_region_length)));
  vec3 bound = vec3(ivec3(base)) + mix(vec3(0.0), size, lessThanEqual(vec3(0.0), ray.direction));
  return (bound - ray.position) / ray.direction;
}

// The four-entry node stack from the root (level 3) down, one member per level: lavapipe keeps an array indexed by
// a varying level in memory, while members picked by selects stay in registers.
struct NodeStack {
  BrickMaskEntry level0;
  BrickMaskEntry level1;
  BrickMaskEntry level2;
  BrickMaskEntry level3;
};

BrickMaskEntry stack_entry(NodeStack stack, uint level) {
  return level == 0u ? stack.level0 : (level == 1u ? stack.level1 : (level == 2u ? stack.level2 : stack.level3));
}

void set_stack_entry(inout NodeStack stack, uint level, BrickMaskEntry entry) {
  if (level == 0u) {
    stack.level0 = entry;
  } else if (level == 1u) {
    stack.level1 = entry;
  } else if (level == 2u) {
    stack.level2 = entry;
  } else {
    stack.level3 = entry;
  }
}

uint step_log2_region_length(uint current_level, uint current_lod, bool changed_levels) {
  return ((current_level + uint(changed_levels)) << 1) + current_lod;
}

// Descends from `current_level` while the child under the voxel is set; true on a hit (or, marching through, on a
// tag that differs). One exit at the end, as in dda.
bool traverse_bit_set(inout NodeStack brick_entries, inout uint current_level, inout uint entry_index,
                      inout EncodedPosition encoded_position, inout uint tag, MarchOptions options,
                      uint current_lod, uvec3 current_voxel) {
  bool through = march_through_enabled(options.march_through);
  encoded_position = encode_position(current_voxel >> current_lod);
  entry_index = decode_entry_index(encoded_position, current_level);
  bool descending = true;
  bool reached = false;
  BrickMaskEntry node = stack_entry(brick_entries, current_level);
  while (descending && bit_set(node.mask, entry_index)) {
    uint p = node.entry_pointer;
    tag = read_intersection_buffer(p + 2u + pop_index(node.mask, entry_index));
    if (current_level > 0u) {
      current_level -= 1u;
      node = read_intersection_buffer_brick(p + tag);
      set_stack_entry(brick_entries, current_level, node);
      entry_index = decode_entry_index(encoded_position, current_level);
    } else {
      descending = false;
      reached = true;
    }
  }
  if (reached) return through ? march_through_tag_different(options.march_through, tag) : true;
  if (!through) return false;
  if (node.mask.values == uvec2(0u)) {
    // A filled leaf: its tag stands for the whole node.
    tag = read_intersection_buffer(node.entry_pointer + 2u);
    if (march_through_tag_different(options.march_through, tag)) return true;
    current_level += 1u;
    entry_index = decode_entry_index(encoded_position, current_level);
    return false;
  }
  tag = 0u;
  return true;
}

// Walks one region's tree from current_voxel (full-resolution voxels). On a hit fills result; otherwise leaves it
// and returns, in current_distance and current_voxel, where the ray entered the neighbouring region.
void march_intersection_buffer(MarchIntersectionBufferCommand command, MarchOptions options,
                               inout float current_distance, inout uvec3 current_voxel, inout MarchResult result) {
  const BrickMaskEntry none = BrickMaskEntry(BrickMask(uvec2(0u)), 0u);
  NodeStack brick_entries = NodeStack(none, none, none, read_intersection_buffer_brick(command.intersection_pointer));
  uint current_level = 3u;
  uint level_of_detail = command.level_of_detail;
  Octant octant = encode_direction_octant(command.ray.direction);
  bool through = march_through_enabled(options.march_through);
  uint entry_index = 0u;
  EncodedPosition encoded_position = EncodedPosition(0u);
  uint tag = 0u;
  while (current_distance < command.end_distance && current_level < 4u) {
    if (traverse_bit_set(brick_entries, current_level, entry_index, encoded_position, tag, options,
                         level_of_detail, current_voxel)) {
      break;
    }
    if (!through) {
      // No set child the ray can still reach: leave the node at once.
      uvec2 trace = march_grid_data_buffer.march_masks[octant.value][entry_index].xy;
      if ((stack_entry(brick_entries, current_level).mask.values & trace) == uvec2(0u)) {
        current_level += 1u;
        entry_index = decode_entry_index(encoded_position, current_level);
      }
    }
    uint log2_length = 2u * current_level + level_of_detail;
    vec3 side = side_distance_for_ray(current_voxel, log2_length, command.ray);
    uint min_index = min_component_vec3_index(side);
    if (options.enable_max_unit_depth &&
        fma(options.max_unit_depth, float(1u << log2_length), -component(side, min_index)) < current_distance) {
      current_level = 0u;
      break;
    }
    current_distance = component(side, min_index);
    if (!through && current_level < 4u) {
      current_voxel >>= log2_length;
      current_level += uint(dda(entry_index, min_index, current_distance, current_voxel,
                                stack_entry(brick_entries, current_level).mask, command.ray.direction, side,
                                float(1u << log2_length)));
      current_voxel <<= log2_length;
    } else {
      uint length = 1u << log2_length;
      bool forward = 0.0 <= component(command.ray.direction, min_index);
      current_voxel = with_component(current_voxel, min_index,
                                     component(current_voxel, min_index) + (forward ? length : 0u - length));
    }
    if (!through && current_level == 0u) break;
    // Climb to the level whose cell boundary the ray crossed.
    bool positive = 0.0 <= component(command.ray.direction, min_index);
    uint mask = wgsl_shl(0xFFFFFFFFu, 2u * current_level + level_of_detail);
    uint inverse = ~mask;
    uint crossed = (component(current_voxel, min_index) & mask) | (positive ? 0u : inverse);
    uint new_level = (wgsl_first_trailing_bit(crossed + (positive ? 0u : 1u)) - level_of_detail) >> 1;
    current_level = max(current_level, new_level);
    uvec3 base = current_voxel & mask;
    // Not fused into a multiply-add, so every driver (and the CPU) lands in the same voxel.
    precise vec3 along = command.ray.position + current_distance * command.ray.direction;
    // Clamped as signed values (no cell spans 0): a position that rounds to just below 0 stays at the near edge
    // instead of wrapping to the far end of the cell.
    current_voxel = with_component(uvec3(clamp(integer_floor(along), ivec3(base), ivec3(base + inverse))), min_index,
                                   crossed);
  }
  if (current_distance < command.end_distance && current_level < 4u) {
    if (through) {
      result.tag = tag;
    } else {
      result.tag = read_intersection_buffer(brick_entries.level0.entry_pointer +
                                            pop_index(brick_entries.level0.mask, entry_index) + 2u);
    }
    result.distance = current_distance;
    result.object_lod = command.object_lod;
    result.voxel = uvec3(ivec3(current_voxel) >> int(level_of_detail));
  }
}

void project_marched_object(inout MarchObjectCommand command, uvec3 minimum_bound, uvec3 maximum_bound) {
  bvec3 positive = lessThanEqual(vec3(0.0), command.ray.direction);
  vec3 minimum = vec3(minimum_bound);
  vec3 maximum = vec3(maximum_bound);
  vec3 near = mix(maximum, minimum, positive) - command.ray.position;
  vec3 far = mix(minimum, maximum, positive) - command.ray.position;
  command.start_distance = max(max_component_vec3(near / command.ray.direction), command.start_distance);
  command.end_distance = min(min_component_vec3(far / command.ray.direction), command.end_distance);
}

MarchObjectCommand march_command_for_object(uint object_id, Ray ray, float start_distance, float end_distance) {
  ObjectEntry entry = object_buffer[object_id];
  Ray object_ray = Ray(vec4(ray.position, 1.0) * entry.transform, vec4(ray.direction, 0.0) * entry.transform);
  uvec4 bounds = entry.intersection_pointer_bounds;
  MarchObjectCommand command =
      MarchObjectCommand(end_distance, bounds.x, object_id, object_ray, start_distance);
  project_marched_object(command, bounds.yzw & 0xFFu, ((bounds.yzw >> 16) & 0xFFu) + 1u);
  return command;
}

void march_object(MarchObjectCommand command, MarchOptions options, inout MarchResult result) {
  precise vec3 along = command.ray.position + command.start_distance * command.ray.direction;
  uvec3 current_voxel = min(wgsl_u32(along), uvec3(255u));
  float current_distance = command.start_distance;
  march_intersection_buffer(MarchIntersectionBufferCommand(command.end_distance, 0u, command.intersection_pointer,
                                                           pack_object_lod(command.object_id, 0u), command.ray),
                            options, current_distance, current_voxel, result);
}

// A zero direction component counts as positive, so it must be +0: x / -0 would give the wrong infinity and the walk
// would step backwards forever.
vec3 positive_zero(vec3 direction) {
  return mix(direction, vec3(0.0), equal(direction, vec3(0.0)));
}

// The world march: grid by grid from command.start_lod, only ever coarser. Tag 0 in the result: nothing was hit
// before the ray left the level-2 grid (distance = end_distance).
MarchResult march(MarchCommand command, MarchOptions options) {
  command.ray.direction = positive_zero(command.ray.direction);
  MarchResult result = MarchResult(0u, command.end_distance, uvec3(0u), ObjectLod(0u));
  float current_distance = 0.0;
  uvec3 current_voxel = uvec3(integer_floor(command.ray.position));
  uint current_lod = command.start_lod;
  while (current_distance < result.distance && current_lod < LEVELS_OF_DETAIL) {
    GridEntry entry = read_grid(current_voxel, current_lod);
    if (entry.entry_pointer == EMPTY_INTERSECTION_POINTER) {
      current_lod += 1u;
      continue;
    }
    float initial = current_distance;
    march_intersection_buffer(MarchIntersectionBufferCommand(result.distance, current_lod, entry.entry_pointer,
                                                             pack_object_lod(MAX_OBJECTS, current_lod),
                                                             command.ray),
                              options, current_distance, current_voxel, result);
    ObjectSlice slice = entry.object_slice;
    while (object_slice_not_empty(slice)) {
      MarchObjectCommand object_command =
          march_command_for_object(read_increment_object_slice(slice), command.ray, initial, result.distance);
      if (object_command.start_distance < object_command.end_distance) {
        march_object(object_command, options, result);
      }
    }
  }
  return result;
}

MarchResult march_through(MarchThroughCommand command) {
  command.ray.direction = positive_zero(command.ray.direction);
  MarchOptions options = MarchOptions(false, 0.0, command.through_tag);
  MarchResult result = MarchResult(0u, command.end_distance, uvec3(0u), ObjectLod(0u));
  float current_distance = 0.0;
  uvec3 current_voxel = command.start_voxel;
  uint current_lod = lod(command.object_lod);
  while (current_distance < result.distance && current_lod < LEVELS_OF_DETAIL) {
    GridEntry entry = read_grid(current_voxel, current_lod);
    if (entry.entry_pointer == EMPTY_INTERSECTION_POINTER) {
      current_lod += 1u;
      continue;
    }
    march_intersection_buffer(MarchIntersectionBufferCommand(result.distance, current_lod, entry.entry_pointer,
                                                             pack_object_lod(MAX_OBJECTS, current_lod),
                                                             command.ray),
                              options, current_distance, current_voxel, result);
  }
  return result;
}

#endif
