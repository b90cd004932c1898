#pragma once
// Writing a signed-distance shape into the brick tree of one region. The tree sits in the shape's sampling space at
// `origin`: tree voxel (x, y, z) has its minimum corner at origin + (x, y, z). The pass classifies each node's 64
// cells, settles clearly inside and clearly outside cells with one entry, descends into cells near the surface and
// into every existing subtree, fills boundary bricks voxel by voxel and merges them with what was there, and folds
// nodes that end uniform back into their parents.
//
// Three instances, one per shape composition, differ only in how the shape's verdict meets the old contents:
//   carving (Offset<Sphere>): empties the inside, keeps the wall voxels as surface voxels facing into the hole and
//     colours each voxel exposed for the first time from the texture of its material number;
//   placing (InvertNormal<Offset<Sphere>>): writes a material inside, leaves the outside as it was;
//   cube (Cube): as placing, without placing's rule for voxels that were already solid.
// Node allocation is deterministic: depth first, in ascending cell order, free list before growth. A pass that leaves
// more than half of the array free packs the tree (BrickTree::reclaim), so its node indices do not outlive a pass.

#include <cstdint>

#include <glm/vec3.hpp>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/sdf/evaluate.h"
#include "game/voxel/sdf/shape.h"
#include "game/world/material/texture_table.h"

namespace voxel::sdf {

using CarveShape = shape::Offset<shape::Sphere>;
using PlaceShape = shape::InvertNormal<shape::Offset<shape::Sphere>>;
using CubeShape = shape::Cube;

struct CarveRule {
  // Textures for voxels exposed for the first time; never null while the pass runs.
  const world::material::TextureTable* textures = nullptr;
};

// `material.interior` goes inside the shape, `material.exterior` outside it; a value equal to `keep` leaves the
// cell or voxel as it was.
struct PlaceRule {
  SdfFillMaterial material;
  std::uint32_t keep = 0;
};

struct CubeRule {
  SdfFillMaterial material;
  std::uint32_t keep = 0;
};

void build_from_sdf(brick::BrickTree& tree, const CarveShape& shape, glm::ivec3 origin, const CarveRule& rule);
void build_from_sdf(brick::BrickTree& tree, const PlaceShape& shape, glm::ivec3 origin, const PlaceRule& rule);
void build_from_sdf(brick::BrickTree& tree, const CubeShape& shape, glm::ivec3 origin, const CubeRule& rule);

// The colour a carved wall voxel takes from texture `texture` (the three axis planes blended by the fill's normal),
// multiplied into the voxel's old colour: returns `merged` with bits 0-11 replaced. `position` is the voxel's
// position in its tree.
std::uint32_t textured_word(std::uint32_t merged, std::uint32_t old, glm::uvec3 position,
                            const world::material::MaterialTexture& texture);

}  // namespace voxel::sdf
