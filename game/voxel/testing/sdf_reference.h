#pragma once
// The terrain brushes and a per-voxel reference of what carving and placing write, read directly off the
// definitions: the sampling tests check the sampling pass against it, and the terrain-edit tests check whole edits.

#include <cstdint>

#include <glm/vec3.hpp>

#include "game/voxel/sdf/evaluate.h"
#include "game/voxel/sdf/sample.h"
#include "game/world/material/placeable.h"
#include "game/world/material/texture_table.h"

namespace voxel::testkit {

inline const sdf::CarveShape kDestroyBrush{glm::vec3(16.0f), sdf::shape::Sphere{16.0f}};
inline const sdf::PlaceShape kPlaceBrush{sdf::shape::Offset<sdf::shape::Sphere>{glm::vec3(6.0f),
                                                                               sdf::shape::Sphere{6.0f}}};
inline constexpr int kDestroyExtent = 34;
inline constexpr int kPlaceExtent = 14;

inline const world::material::TextureTable& built_textures() {
  static const world::material::SharedTextureTable table = world::material::build_texture_table();
  return *table;
}

inline sdf::PlaceRule place_rule(std::uint32_t index) {
  const world::material::PlacedMaterial m = world::material::placed_material(index);
  return sdf::PlaceRule{sdf::SdfFillMaterial{m.colour, m.word, 0u, m.substance}, 0u};
}

template <class Shape>
bool inside_at(const Shape& shape, glm::ivec3 p) {
  return shape.distance(glm::vec3(p) + glm::vec3(0.5f)) <= 0.0f;
}

// The fill word at sampling-space voxel p, read directly off its definition.
template <class Shape>
std::uint32_t reference_fill(const Shape& shape, glm::ivec3 p, const sdf::SdfFillMaterial& material, bool& surface) {
  const bool inside = inside_at(shape, p);
  bool exposed = false;
  for (glm::ivec3 step : {glm::ivec3(1, 0, 0), glm::ivec3(-1, 0, 0), glm::ivec3(0, 1, 0), glm::ivec3(0, -1, 0),
                          glm::ivec3(0, 0, 1), glm::ivec3(0, 0, -1)}) {
    exposed |= !inside_at(shape, p + step) &&
               shape.distance(glm::vec3(p + step) + glm::vec3(0.5f)) > 0.0f;
  }
  surface = inside && exposed;
  if (surface) return sdf::surface_word(shape.normal(glm::vec3(p) + glm::vec3(0.5f)), material);
  return inside ? material.interior : material.exterior;
}

// Carving at sampling-space voxel p a voxel that held `old`, at `tree_position` in its tree.
inline std::uint32_t reference_carve(std::uint32_t old, glm::ivec3 p, glm::uvec3 tree_position) {
  bool surface = false;
  const std::uint32_t f = reference_fill(kDestroyBrush, p, sdf::kCarveFillMaterial, surface);
  if (f == 0) return 0;
  if (!surface || old == 0) return old;
  const std::uint32_t merged = (old & 0x7F000FFFu) | (f & 0x80FFF000u);
  const bool exposed_first_time = (old >> 31) == 0 && ((old >> 12) & 0xFFu) == 1;
  return exposed_first_time ? sdf::textured_word(merged, old, tree_position, built_textures().entries()[0]) : merged;
}

// Placing with `rule` at sampling-space voxel p a voxel that held `old`.
inline std::uint32_t reference_place(std::uint32_t old, glm::ivec3 p, const sdf::PlaceRule& rule) {
  bool surface = false;
  const std::uint32_t f = reference_fill(kPlaceBrush, p, rule.material, surface);
  if (f == rule.keep) return old;
  if (static_cast<std::int32_t>(old) > 0) return f & 0x7F000FFFu;
  return f;
}

}  // namespace voxel::testkit
