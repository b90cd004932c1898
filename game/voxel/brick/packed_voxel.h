#pragma once
// The 32-bit voxel word every part of the engine (and every shader) shares:
//   bits 0-11   colour, 4 bits each for red, green, blue
//   bits 12-23  octahedral normal (u in 12-17, v in 18-23) when bit 31 is set; else bits 12-19 a material number
//   bits 24-30  substance (8 is emissive light)
//   bit 31      the voxel carries a computed normal
// The word 0 is empty (air).

#include <cstdint>

#include <glm/vec3.hpp>

namespace voxel::brick {

inline constexpr std::uint32_t SUBSTANCE_LIGHT = 8;

struct PackedVoxel {
  static constexpr std::uint32_t kNormalFlag = 0x8000'0000u;
  static constexpr int kNormalShift = 12;
  static constexpr int kSubstanceShift = 24;

  std::uint32_t bits = 0;

  constexpr bool is_empty() const { return bits == 0; }
  constexpr std::uint32_t color() const { return bits & 0xFFF; }
  constexpr std::uint32_t normal() const { return (bits >> kNormalShift) & 0xFFF; }
  constexpr std::uint32_t material() const { return (bits >> kNormalShift) & 0xFF; }
  constexpr std::uint32_t substance() const { return (bits >> kSubstanceShift) & 0x7F; }
  constexpr bool has_normal() const { return (bits & kNormalFlag) != 0; }

  friend constexpr bool operator==(PackedVoxel, PackedVoxel) = default;

  // The 12-bit octahedral normal field (u | v << 6) of a direction that need not be unit length. Computed exactly
  // as the shaders expect: single precision, one fused multiply-add per component, rounding half away from zero,
  // saturating conversion (a zero vector's not-a-number components give 0).
  static std::uint32_t encode_normal(const glm::vec3& n);
  // The shaders' decoding of a 12-bit normal field to a unit vector.
  static glm::vec3 decode_normal(std::uint32_t field);
  // The shaders' linear colour of the 12-bit colour field: (c / 15)^2.2 per channel.
  static glm::vec3 decode_color(std::uint32_t field);
};

// float -> unsigned with saturation: not-a-number and values at or below zero give 0, values beyond the range its
// maximum. A plain cast is undefined for those.
std::uint32_t saturating_to_u32(float v);

}  // namespace voxel::brick
