#pragma once
// The eight materials a player can place. A place edit carries a material index m; the placed voxel word is a colour
// chosen by m & 3 with substance 8 (emissive light) below 4 and 7 (plastic) from 4 on, with no normal and bit 31
// clear. Indices above 7 place the colour of m & 3 as plastic.

#include <cstdint>
#include <string_view>

#include <glm/vec3.hpp>

namespace world::material {

inline constexpr std::uint8_t kLightSubstance = 8;
inline constexpr std::uint8_t kPlasticSubstance = 7;
inline constexpr std::uint32_t kPlaceableMaterialCount = 8;

struct PlacedMaterial {
  glm::vec3 colour;         // each channel clamped to 0..1
  std::uint8_t substance;   // 7 or 8
  std::uint32_t word;       // colour | substance << 24
};

// What a place edit with material index `index` writes.
PlacedMaterial placed_material(std::uint32_t index);

// The name under which the client shows a material index: "Red light" ... "White plastic", by index & 7.
std::string_view material_name(std::uint32_t index);

}  // namespace world::material
