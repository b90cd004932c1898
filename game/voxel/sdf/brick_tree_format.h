#pragma once
// BrickTree as a Kestrine format: each region object holds one tree, allocated with three extents (always 256) that
// only travel with the object; a write declares the box of voxels it may change.

#include <string_view>

#include <glm/vec3.hpp>

#include "game/voxel/brick/brick_tree.h"
#include "game/world/bounding_box.h"
#include "kestrine/format.h"

template <>
struct kestrine::FormatTraits<voxel::brick::BrickTree> {
  static constexpr std::string_view type_name = "game::voxel::brick::BrickTree";
  using Descriptor = glm::ivec3;
  using Change = world::IAxisAlignedBoundingBox;
  static voxel::brick::BrickTree create(const Descriptor&) { return voxel::brick::BrickTree(); }
};
