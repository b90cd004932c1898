#version 450
// Runs the library's small functions on the test's inputs; each output slot is named beside its line.
#include "voxel.glsl"
#include "ray_marcher.glsl"

layout(local_size_x = 1) in;

layout(std430, set = 1, binding = 0) readonly buffer Inputs {
  uint words[16];
  vec4 vectors[10];
};
layout(std430, set = 1, binding = 1) buffer Outputs {
  uint results[64];
  vec4 decoded[8];
};

void main() {
  // 0-3: encode_position of vectors 0-3 (as unsigned), 4-7: decode_entry_index of words[0] at levels 0-3.
  for (uint i = 0u; i < 4u; ++i) {
    results[i] = encode_position(wgsl_u32(vectors[i].xyz)).value;
    results[4u + i] = decode_entry_index(EncodedPosition(words[0]), i);
  }
  // 8-10: pop_index of mask (words 1, 2) at indices words 3, 4, 5.
  BrickMask mask = BrickMask(uvec2(words[1], words[2]));
  results[8] = pop_index(mask, words[3]);
  results[9] = pop_index(mask, words[4]);
  results[10] = pop_index(mask, words[5]);
  // 11-13: bit_set at the same indices.
  results[11] = uint(bit_set(mask, words[3]));
  results[12] = uint(bit_set(mask, words[4]));
  results[13] = uint(bit_set(mask, words[5]));
  // 14-16: pack_object_lod(words 6, 7), then object and lod of it.
  ObjectLod packed = pack_object_lod(words[6], words[7]);
  results[14] = packed.value;
  results[15] = object(packed);
  results[16] = lod(packed);
  // 17-22: min and max component indices of vectors 4, 5, 6.
  for (uint i = 0u; i < 3u; ++i) {
    results[17u + i] = min_component_vec3_index(vectors[4u + i].xyz);
    results[20u + i] = max_component_vec3_index(vectors[4u + i].xyz);
  }
  // 23: the slice words[8] after one SLICE_INCREMENT.
  ObjectSlice slice = ObjectSlice(words[8]);
  read_increment_object_slice(slice);
  results[23] = slice.value;
  // 24-31: increment_entry_voxel from x = words[9] (+x) and words[10] (-x): changed, new x, entry index.
  for (uint i = 0u; i < 2u; ++i) {
    uint entry_index = 20u;
    uvec3 voxel = uvec3(words[9u + i], 0u, 0u);
    results[24u + 4u * i] = uint(increment_entry_voxel(entry_index, 0u, voxel, i == 0u ? 1.0 : -1.0));
    results[25u + 4u * i] = voxel.x;
    results[26u + 4u * i] = entry_index;
  }
  // 32-37: read_grid at the positions (words 11, 12, 13) for levels 0, 1, 2: entry pointer and object slice.
  for (uint level = 0u; level < 3u; ++level) {
    GridEntry entry = read_grid(uvec3(words[11], words[12], words[13]), level);
    results[32u + 2u * level] = entry.entry_pointer;
    results[33u + 2u * level] = entry.object_slice.value;
  }
  // 38: decode_substance of words[14]; 39: octant of vectors[7].
  results[38] = decode_substance(words[14]).value;
  results[39] = encode_direction_octant(vectors[7].xyz).value;
  // decoded 0-3: decode_color and decode_normal of words 14 and 15.
  decoded[0] = vec4(decode_color(words[14]), 0.0);
  decoded[1] = vec4(decode_color(words[15]), 0.0);
  decoded[2] = vec4(decode_normal(words[14]), 0.0);
  decoded[3] = vec4(decode_normal(words[15]), 0.0);
  // decoded 4-6: the command for object 5 from the ray (vectors 8, 9) over distances 0-100: object-space position
  // and start distance, direction and end distance; the object-space position taken back to world space.
  // results 40: its intersection pointer.
  MarchObjectCommand command = march_command_for_object(5u, Ray(vectors[8].xyz, vectors[9].xyz), 0.0, 100.0);
  decoded[4] = vec4(command.ray.position, command.start_distance);
  decoded[5] = vec4(command.ray.direction, command.end_distance);
  decoded[6] = vec4(transform_object_position(object_buffer[5].transform, command.ray.position), 0.0);
  results[40] = command.intersection_pointer;
}
