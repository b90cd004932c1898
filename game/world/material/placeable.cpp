/*
 * Turns a material index into a colour, a substance and a packed voxel word by table lookup. Any
 * index is accepted, since masks keep the lookups in range, but the substance is chosen from the
 * unmasked index.
 */
#include "game/world/material/placeable.h"

#include <algorithm>

#include <glm/common.hpp>
#include <array>

namespace world::material {
namespace {

constexpr std::array<glm::vec3, 4> kColours{{
    {1.0f, 0.1f, 0.1f},
    {0.1f, 1.0f, 0.1f},
    {0.1f, 0.1f, 1.0f},
    {1.0f, 1.0f, 1.0f},
}};

constexpr std::array<std::string_view, kPlaceableMaterialCount> kNames{
    "Red light", "Green light", "Blue light", "White light",
    "Red plastic", "Green plastic", "Blue plastic", "White plastic",
};

// Scales 0..1 to four bits, rounding down: 0.1 gives 1 and 1.0 gives 15. A larger input would
// spill into the next channel's bits, so the caller clamps first.
std::uint32_t channel(float c) { return static_cast<std::uint32_t>(c * 15.0f); }

}  // namespace

PlacedMaterial placed_material(std::uint32_t index) {
  const glm::vec3 c = glm::clamp(kColours[index & 3], glm::vec3(0.0f), glm::vec3(1.0f));
  const std::uint8_t substance = index < 4 ? kLightSubstance : kPlasticSubstance;
  const std::uint32_t word = channel(c.x) | channel(c.y) << 4 | channel(c.z) << 8 |
                             static_cast<std::uint32_t>(substance) << 24;
  return PlacedMaterial{c, substance, word};
}

std::string_view material_name(std::uint32_t index) { return kNames[index & 7]; }

}  // namespace world::material
