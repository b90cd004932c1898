// A position inside a 256-voxel region as the child index at each of its four node levels: byte k holds
// x_k + 4 y_k + 16 z_k, where x_k is bits 2k-2k+1 of x, so one shift and mask gives the index at any level.
#ifndef BRICKRAY_ENCODED_POSITION_GLSL
#define BRICKRAY_ENCODED_POSITION_GLSL

// The bit pairs 0-1 and 16-17 of a component spread as below.
const uint ENCODED_POSITION_COMPONENT_MASK = 0x30003u;

struct EncodedPosition {
  uint value;
};

// Reads the low 8 bits of each component.
EncodedPosition encode_position(uvec3 position) {
  uvec3 low = position & 0xFFu;
  // Bits 4-7 copied to 16-19, so that the pairs 0-1, 2-3, 4-5 and 6-7 sit at 0-1, 2-3, 16-17 and 18-19.
  uvec3 h = low | (low << 12);
  uvec3 s = (h & (ENCODED_POSITION_COMPONENT_MASK << 2)) << 6;
  uvec3 e = (h & ENCODED_POSITION_COMPONENT_MASK) | s;
  return EncodedPosition(e.x | (e.y << 2) | (e.z << 4));
}

// The child index at node level `level` (0-3); level 4 and up wrap like the shift count does.
uint decode_entry_index(EncodedPosition position, uint level) {
  return (position.value >> ((8u * level) & 31u)) & 63u;
}

#endif
