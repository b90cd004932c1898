// What the primary pass leaves per pixel, in one rgba32uint texel, for the lighting passes after it:
//   r: colour (pack4x8unorm, bits 0-23)      g: the radiance hash map slot, NONE_HASHMAP_INDEX for sky and lights
//   b: normal xyz and sunlight (pack4x8snorm) a: distance, specular intensity (two binary16)
#ifndef BRICKRAY_PRIMARY_PASS_OUTPUT_GLSL
#define BRICKRAY_PRIMARY_PASS_OUTPUT_GLSL

struct PrimaryPassOutput {
  vec3 color;
  float distance;  // along the unnormalised view ray; 0 for sky and emissive voxels
  uint index;
  vec3 normal;  // world space; zero without a slot
  float specular_intensity;
  float sunlight_intensity;
};

uvec4 encode_primary_pass_output(PrimaryPassOutput output_value) {
  return uvec4(packUnorm4x8(vec4(output_value.color, 0.0)) & 0x00ffffffu, output_value.index,
               packSnorm4x8(vec4(output_value.normal, output_value.sunlight_intensity)),
               packHalf2x16(vec2(output_value.distance, output_value.specular_intensity)));
}

PrimaryPassOutput decode_primary_pass_output(uvec4 texel) {
  const vec4 normal_sun = unpackSnorm4x8(texel.b);
  const vec2 distance_specular = unpackHalf2x16(texel.a);
  return PrimaryPassOutput(unpackUnorm4x8(texel.r).rgb, distance_specular.x, texel.g, normal_sun.xyz,
                           distance_specular.y, normal_sun.w);
}

#endif
