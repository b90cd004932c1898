// Arithmetic the marching shaders rely on, with the same results on every driver: GLSL leaves these cases
// undefined or implementation-defined, so every program uses these functions instead of the built-ins.
#ifndef BRICKRAY_WGSL_GLSL
#define BRICKRAY_WGSL_GLSL

#extension GL_EXT_samplerless_texture_functions : require

// NaN told by its bits: without NaN-preserving execution modes a driver may take floats to be never NaN and fold
// isnan() to false.
bool wgsl_is_nan(float x) { return (floatBitsToUint(x) & 0x7FFFFFFFu) > 0x7F800000u; }
bvec4 wgsl_is_nan(vec4 v) { return greaterThan(floatBitsToUint(v) & uvec4(0x7FFFFFFFu), uvec4(0x7F800000u)); }

// Float to integer conversions saturate; NaN gives 0. The bounds are the largest floats inside each range.
int wgsl_i32(float x) {
  if (wgsl_is_nan(x)) return 0;
  return int(clamp(x, -2147483648.0, 2147483520.0));
}
uint wgsl_u32(float x) {
  if (wgsl_is_nan(x)) return 0u;
  return uint(clamp(x, 0.0, 4294967040.0));
}
ivec3 wgsl_i32(vec3 v) { return ivec3(wgsl_i32(v.x), wgsl_i32(v.y), wgsl_i32(v.z)); }
uvec3 wgsl_u32(vec3 v) { return uvec3(wgsl_u32(v.x), wgsl_u32(v.y), wgsl_u32(v.z)); }

// The index of the lowest set bit, 0xFFFFFFFF for 0 (compared unsigned).
uint wgsl_first_trailing_bit(uint x) { return x == 0u ? 0xFFFFFFFFu : uint(findLSB(x)); }
uint wgsl_first_leading_bit(uint x) { return x == 0u ? 0xFFFFFFFFu : uint(findMSB(x)); }
uint wgsl_count_one_bits(uint x) { return uint(bitCount(x)); }

// Shift counts are taken modulo 32.
uint wgsl_shl(uint x, uint count) { return x << (count & 31u); }
uint wgsl_shr(uint x, uint count) { return x >> (count & 31u); }

// Packing rounds half up by hand: the built-ins' ties are the implementation's choice. A NaN channel packs to 0:
// clamp() may pass NaN through, and converting NaN to an integer is undefined.
uint wgsl_pack4x8unorm(vec4 c) {
  uvec4 b = uvec4(floor(0.5 + 255.0 * mix(clamp(c, 0.0, 1.0), vec4(0.0), wgsl_is_nan(c))));
  return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);
}
uint wgsl_pack4x8snorm(vec4 c) {
  ivec4 b = ivec4(floor(0.5 + 127.0 * mix(clamp(c, -1.0, 1.0), vec4(0.0), wgsl_is_nan(c))));
  uvec4 u = uvec4(b) & 0xFFu;
  return u.x | (u.y << 8) | (u.z << 16) | (u.w << 24);
}

// Written out so that edge0 >= edge1 is defined: t = clamp((x - e0) / (e1 - e0), 0, 1), NaN as 0.
float wgsl_smoothstep(float edge0, float edge1, float x) {
  float t = (x - edge0) / (edge1 - edge0);
  t = t > 0.0 ? (t < 1.0 ? t : 1.0) : 0.0;
  return t * t * (3.0 - 2.0 * t);
}

// Texture sizes as unsigned values.
uvec2 wgsl_texture_dimensions(texture2D t, int level) { return uvec2(textureSize(t, level)); }
uvec3 wgsl_texture_dimensions(texture3D t, int level) { return uvec3(textureSize(t, level)); }
uvec3 wgsl_texture_dimensions(utexture3D t, int level) { return uvec3(textureSize(t, level)); }

#endif
