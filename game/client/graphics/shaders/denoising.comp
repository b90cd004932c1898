#version 450
// One iteration of the edge-stopping a-trous filter over the half-resolution indirect light: 5 x 5 taps, spaced
// 2^x full-resolution pixels apart, weighted by the B3 spline and stopped by differences of distance and normal
// of the full-resolution pixels. The last iteration adds its result to the hash map slots of the block's pixels
// instead of writing a texture.
#include "voxel.glsl"
#include "common.glsl"
#include "primary_pass.glsl"
#define RADIANCE_HASHMAP_SET 0
#define RADIANCE_HASHMAP_BINDING 5
#define RADIANCE_HASHMAP_ATOMIC
#include "radiance_hashmap.glsl"

layout(set = 0, binding = 0) uniform utexture2D primary_texture;
layout(std140, set = 0, binding = 1) uniform ScenePropertiesBlock { SceneProperties scene_properties; };
// x: log2 of the tap spacing in full-resolution pixels; y: 1 when the iteration stores into the hash map.
layout(std140, set = 0, binding = 2) uniform IterationBlock { uvec4 log2_spacing_store_radiance; };
layout(set = 0, binding = 3) uniform texture2D radiance_input;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D radiance_output;

const float DEPTH_SIGMA = 20.0;
const float NORMAL_SIGMA = 0.2;
// log2 of the B3-spline weights 1/16, 1/4, 3/8, 1/4, 1/16: weights multiply as exponents add.
const float LOG2_KERNEL_WEIGHTS[5] = float[5](-4.0, -2.0, -1.41503749928, -2.0, -4.0);

layout(local_size_x = 8, local_size_y = 8) in;

PrimaryPassOutput load_primary(uvec2 pixel) {
  return decode_primary_pass_output(texelFetch(primary_texture, ivec2(pixel), 0));
}

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(p, uvec2(textureSize(radiance_input, 0))))) return;
  const uvec2 dims = uvec2(textureSize(primary_texture, 0));
  const uvec2 base = min(2u * p + scene_properties.indirect_array_sample_offset_dither.yz, dims - 1u);
  const PrimaryPassOutput centre = load_primary(base);
  if (centre.index == NONE_HASHMAP_INDEX) return;

  vec4 sum = vec4(0.0);
  const uint spacing = log2_spacing_store_radiance.x;
  for (int ty = -2; ty <= 2; ++ty) {
    for (int tx = -2; tx <= 2; ++tx) {
      // Wrapping: a tap left of or above the image becomes a huge coordinate and fails the bounds test.
      const uvec2 position = base + (uvec2(ivec2(tx, ty)) << spacing);
      if (position.x >= dims.x || position.y >= dims.y) continue;
      const PrimaryPassOutput tap = load_primary(position);
      if (tap.index == NONE_HASHMAP_INDEX) continue;
      const vec3 colour = texelFetch(radiance_input, ivec2(position >> 1u), 0).xyz;
      float e = LOG2_KERNEL_WEIGHTS[tx + 2] + LOG2_KERNEL_WEIGHTS[ty + 2];
      const float depth_difference = centre.distance - tap.distance;
      e = fma(depth_difference * depth_difference, -1.0 / DEPTH_SIGMA, e);
      const vec3 normal_difference = centre.normal - tap.normal;
      e = fma(dot(normal_difference, normal_difference), -1.0 / NORMAL_SIGMA, e);
      sum += exp2(e) * vec4(colour, 1.0);
    }
  }
  // The centre tap always counts, so the weight sum is positive.
  const vec3 radiance = sum.xyz / sum.w;

  if (log2_spacing_store_radiance.y == 0u) {
    imageStore(radiance_output, ivec2(p), vec4(radiance, 0.0));
    return;
  }
  const EncodedRadiance encoded = encode_radiance(radiance);
  add_radiance(centre.index, encoded);
  for (uint by = 0u; by < 2u; ++by) {
    for (uint bx = 0u; bx < 2u; ++bx) {
      const uvec2 q = uvec2((base.x & ~1u) | bx, (base.y & ~1u) | by);
      if (q == base || q.x >= dims.x || q.y >= dims.y) continue;
      const uint slot = load_primary(q).index;
      if (slot != NONE_HASHMAP_INDEX) add_radiance(slot, encoded);
    }
  }
}
