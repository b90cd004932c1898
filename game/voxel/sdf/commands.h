#pragma once
// The "Copy brick reader" commands: one of the three sampling instances run over a region's tree, reading the shape
// from an SdfImage3d object. The tree is declared written as a whole (box from the origin to its extents), so its
// derived formats take every cell as changed, unless the caller names a smaller `change`: the box outside which no
// voxel changes (a brush's box within the tree). The pass may still fold uniform nodes elsewhere; their voxels stay
// what the derived formats last saw, so those need no refresh.

#include <cstdint>
#include <optional>

#include <glm/vec3.hpp>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/sdf/image.h"
#include "game/voxel/sdf/sample.h"
#include "game/world/material/texture_table.h"
#include "kestrine/kestrine.h"

namespace voxel::sdf {

using TreeView = kestrine::View<brick::BrickTree>;

// Terrain destruction: carves the shape out of the tree placed at `origin` in the shape's sampling space. The
// command holds the texture table until it ends.
void copy_brick_reader(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<CarveShape>>& shape,
                       const TreeView& tree, glm::ivec3 origin, world::material::SharedTextureTable textures,
                       std::optional<world::IAxisAlignedBoundingBox> change = std::nullopt);

// Terrain placement: writes `material` inside the shape.
void copy_brick_reader(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<PlaceShape>>& shape,
                       const TreeView& tree, glm::ivec3 origin, const SdfFillMaterial& material, std::uint32_t keep,
                       std::optional<world::IAxisAlignedBoundingBox> change = std::nullopt);

// The cube world's volume generator.
void copy_brick_reader(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<CubeShape>>& shape,
                       const TreeView& tree, glm::ivec3 origin, const SdfFillMaterial& material, std::uint32_t keep);

// The box a write of the whole tree declares: from the origin to the object's extents.
world::IAxisAlignedBoundingBox whole_tree(const TreeView& tree);

}  // namespace voxel::sdf
