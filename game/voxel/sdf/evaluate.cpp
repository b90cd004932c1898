/*
 * Packs a surface voxel's colour, normal and substance into one 32-bit word.
 */
#include "game/voxel/sdf/evaluate.h"

#include "game/voxel/brick/packed_voxel.h"

namespace voxel::sdf {
namespace {

std::uint32_t colour_channel(float c) { return brick::saturating_to_u32(15.0f * c); }

}  // namespace

std::uint32_t surface_word(glm::vec3 normal, const SdfFillMaterial& material) {
  // Colour (1, 0, 0.5) gives low bits 0x70F; a substance above 127 would run into bit 31.
  return 0x80000000u | static_cast<std::uint32_t>(material.substance) << 24 | brick::PackedVoxel::encode_normal(normal) << 12 |
         colour_channel(material.colour.x) | colour_channel(material.colour.y) << 4 |
         colour_channel(material.colour.z) << 8;
}

}  // namespace voxel::sdf
