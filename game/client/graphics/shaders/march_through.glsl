// The march-through mode: a ray that keeps going while the voxels it meets carry the same masked tag, and stops at
// the first one that differs. A mask of 0 turns the mode off.
#ifndef BRICKRAY_MARCH_THROUGH_GLSL
#define BRICKRAY_MARCH_THROUGH_GLSL

struct MarchThroughTag {
  uint mask;
  uint masked_tag;
};

bool march_through_enabled(MarchThroughTag value) { return value.mask != 0u; }

MarchThroughTag march_through_tag(uint tag, uint mask) { return MarchThroughTag(mask, tag & mask); }

bool march_through_tag_different(MarchThroughTag value, uint tag) { return (tag & value.mask) != value.masked_tag; }

#endif
