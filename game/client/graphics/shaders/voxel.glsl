// Decoding of a 32-bit voxel word: bits 0-3 red, 4-7 green, 8-11 blue, 12-17 and 18-23 the octahedral normal,
// 24-30 the substance; bit 31 is not read here and the word 0 is empty.
#ifndef BRICKRAY_VOXEL_GLSL
#define BRICKRAY_VOXEL_GLSL

struct Substance {
  uint value;
};

// Emissive light.
const Substance SUBSTANCE_LIGHT = Substance(8u);

// Four bits per channel, taken from the sRGB curve to linear light.
vec3 decode_color(uint tag) {
  uvec3 channels = uvec3(tag, tag >> 4, tag >> 8) & 15u;
  return pow(vec3(channels) / 15.0, vec3(2.2));
}

// The two six-bit components name a point of the octahedron folded onto the unit square; the lower half of the
// octahedron is unfolded before normalising.
vec3 decode_normal(uint tag) {
  uint a = (tag >> 12) & 63u;
  uint b = (tag >> 18) & 63u;
  vec2 v = fma(vec2(float(a), float(b)), vec2(1.0 / 31.5), vec2(-1.0));
  vec3 n = vec3(v.x, v.y, 1.0 - abs(v.x) - abs(v.y));
  float t = max(-n.z, 0.0);
  float x = n.x > 0.0 ? n.x - t : n.x + t;
  float y = n.y > 0.0 ? n.y - t : n.y + t;
  return normalize(vec3(x, y, n.z));
}

Substance decode_substance(uint tag) { return Substance((tag >> 24) & 127u); }

bool substance_eq(Substance a, Substance b) { return a.value == b.value; }

#endif
