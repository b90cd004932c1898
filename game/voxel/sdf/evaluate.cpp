#include "game/voxel/sdf/evaluate.h"

namespace voxel::sdf {
namespace {

// Float to unsigned integer the saturating way: not-a-number and negative values give 0.
std::uint32_t saturate_to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t quantise_octahedral(float e) { return saturate_to_u32(std::round(std::fmaf(e, 31.5f, 31.5f))); }

std::uint32_t colour_channel(float c) { return saturate_to_u32(15.0f * c); }

}  // namespace

std::uint32_t encode_normal_field(glm::vec3 n) {
  const float l1 = (std::fabs(n.x) + std::fabs(n.y)) + std::fabs(n.z);
  const glm::vec3 o(n.x / l1, n.y / l1, n.z / l1);
  float u = o.x;
  float v = o.y;
  // The lower hemisphere folds over the diagonals; `!(o.z >= 0)` also sends not-a-number this way.
  if (!(o.z >= 0.0f)) {
    u = (1.0f - std::fabs(o.y)) * sign_of(o.x);
    v = (1.0f - std::fabs(o.x)) * sign_of(o.y);
  }
  return quantise_octahedral(u) | quantise_octahedral(v) << 6;
}

std::uint32_t surface_word(glm::vec3 normal, const SdfFillMaterial& material) {
  return 0x80000000u | static_cast<std::uint32_t>(material.substance) << 24 | encode_normal_field(normal) << 12 |
         colour_channel(material.colour.x) | colour_channel(material.colour.y) << 4 |
         colour_channel(material.colour.z) << 8;
}

}  // namespace voxel::sdf
