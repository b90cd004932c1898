#pragma once
// Writing voxels sampled from an imported model into a brick tree. Positions are in box units (the units of the
// clip box); a model position is a box position shifted right by scale_shift (optionally with y and z swapped).
// A model is any callable model(const world::IVec3& model_position) -> base::Result<std::uint32_t, GvoxError>
// that gives the model's colour data word there (red bits 0-7, green 8-15, blue 16-23; 0 = no voxel).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <glm/vec3.hpp>

#include "base/fatal.h"
#include "base/result.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/packed_voxel.h"
#include "game/world/bounding_box.h"

namespace voxel::brick {

using SampleResult = base::Result<std::uint32_t, world::GvoxError>;
using WriteResult = base::Result<void, world::GvoxError>;

// Substance of every imported voxel.
inline constexpr std::uint32_t IMPORT_SUBSTANCE = 5;

struct ImportSettings {
  bool swap_yz = false;
  std::uint8_t scale_shift = 0;  // a model voxel covers 2^scale_shift box units per axis (0-5)
  std::uint8_t voxel_shift = 0;  // a tree voxel covers 2^voxel_shift box units per axis
};

inline world::IVec3 model_position(const world::IVec3& p, const ImportSettings& settings) {
  const int s = settings.scale_shift;
  return settings.swap_yz ? world::IVec3(p.x >> s, p.z >> s, p.y >> s) : world::IVec3(p.x >> s, p.y >> s, p.z >> s);
}

// 8-bit channels to the 4-bit colour field: floor(c / 17) per channel (only 255 reaches 15).
constexpr std::uint32_t import_color(std::uint32_t data) {
  return ((data & 0xFF) / 17) | (((data >> 8) & 0xFF) / 17) << 4 | (((data >> 16) & 0xFF) / 17) << 8;
}

namespace detail {

inline bool contains_wide(const world::IAxisAlignedBoundingBox& box, std::int64_t x, std::int64_t y, std::int64_t z) {
  return box.min.x <= x && box.min.y <= y && box.min.z <= z && x < box.max.x && y < box.max.y && z < box.max.z;
}

template <class Model>
base::Result<bool, world::GvoxError> is_solid(Model& model, const world::IVec3& p, const ImportSettings& settings) {
  SampleResult data = model(model_position(p, settings));
  if (!data) return base::Err(std::move(data).error());
  return *data != 0;
}

inline std::uint32_t import_voxel(std::uint32_t data, const std::optional<glm::vec3>& normal) {
  std::uint32_t voxel = import_color(data) | IMPORT_SUBSTANCE << PackedVoxel::kSubstanceShift;
  if (normal) voxel |= PackedVoxel::encode_normal(*normal) << PackedVoxel::kNormalShift | PackedVoxel::kNormalFlag;
  return voxel;
}

}  // namespace detail

// The unnormalised outward direction of the exposed faces of the voxel at q, or nothing when every face is
// covered. A neighbour outside the clip box (or outside the 32-bit range) counts as empty.
template <class Model>
base::Result<std::optional<glm::vec3>, world::GvoxError> exposed_face_normal(Model& model, const world::IVec3& q,
                                                                             const world::IAxisAlignedBoundingBox& clip,
                                                                             const ImportSettings& settings) {
  const std::int64_t step = std::int64_t{1} << settings.voxel_shift;
  bool exposed[6];
  for (int f = 0; f < 6; ++f) {
    const int axis = f / 2;
    const std::int64_t d = (f & 1) ? step : -step;
    const std::int64_t x = q.x + (axis == 0 ? d : 0);
    const std::int64_t y = q.y + (axis == 1 ? d : 0);
    const std::int64_t z = q.z + (axis == 2 ? d : 0);
    exposed[f] = true;
    if (detail::contains_wide(clip, x, y, z)) {
      auto solid = detail::is_solid(
          model, world::IVec3(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)),
          settings);
      if (!solid) return base::Err(std::move(solid).error());
      exposed[f] = !*solid;
    }
  }
  if (std::none_of(exposed, exposed + 6, [](bool e) { return e; })) return std::optional<glm::vec3>();
  const auto axis_value = [&](int axis) { return exposed[2 * axis + 1] ? 1.0f : exposed[2 * axis] ? -1.0f : 0.0f; };
  return std::optional<glm::vec3>(glm::vec3(axis_value(0), axis_value(1), axis_value(2)));
}

namespace detail {

// The model's data word at q and, where it is not 0, the exposed-face normal there.
struct ModelSample {
  std::uint32_t data = 0;
  std::optional<glm::vec3> normal;
};

template <class Model>
base::Result<ModelSample, world::GvoxError> sample_with_faces(Model& model, const world::IVec3& q,
                                                              const world::IAxisAlignedBoundingBox& clip,
                                                              const ImportSettings& settings) {
  const std::uint32_t data = BR_TRY(model(model_position(q, settings)));
  if (data == 0) return ModelSample{};
  std::optional<glm::vec3> normal = BR_TRY(exposed_face_normal(model, q, clip, settings));
  return ModelSample{data, normal};
}

}  // namespace detail

// The imported voxel at box position q: 0 where the model has none, else its colour with substance 5 and, when a
// face is exposed, the face normal with bit 31.
template <class Model>
SampleResult sample_map_voxel(Model& model, const world::IVec3& q, const world::IAxisAlignedBoundingBox& clip,
                              const ImportSettings& settings) {
  const detail::ModelSample sample = BR_TRY(detail::sample_with_faces(model, q, clip, settings));
  if (sample.data == 0) return 0u;
  return detail::import_voxel(sample.data, sample.normal);
}

// As sample_map_voxel, but a surface voxel's normal points away from the solid part of the 5x5x5 neighbourhood
// (in box units) when that part is lopsided enough, which smooths the staircase of face normals.
template <class Model>
SampleResult sample_map_voxel_smoothed(Model& model, const world::IVec3& q, const world::IAxisAlignedBoundingBox& clip,
                                       const ImportSettings& settings) {
  const detail::ModelSample sample = BR_TRY(detail::sample_with_faces(model, q, clip, settings));
  if (sample.data == 0) return 0u;
  std::optional<glm::vec3> normal = sample.normal;
  if (normal) {
    constexpr std::int32_t kLow = std::numeric_limits<std::int32_t>::min() + 2;
    constexpr std::int32_t kHigh = std::numeric_limits<std::int32_t>::max() - 2;
    glm::vec3 p(0.0f);
    if (q.x >= kLow && q.y >= kLow && q.z >= kLow && q.x <= kHigh && q.y <= kHigh && q.z <= kHigh) {
      for (int dx = -2; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dz = -2; dz <= 2; ++dz) {
            auto solid = detail::is_solid(model, world::IVec3(q.x + dx, q.y + dy, q.z + dz), settings);
            if (!solid) return base::Err(std::move(solid).error());
            if (*solid) p += glm::vec3(static_cast<float>(-dx), static_cast<float>(-dy), static_cast<float>(-dz));
          }
        }
      }
    }
    if (p.x * p.x + p.y * p.y + p.z * p.z > 4.0f) normal = p;
  }
  return detail::import_voxel(sample.data, normal);
}

template <class Sampler>
WriteResult BrickTree::write_region(const BrickCursor& cursor, const world::IAxisAlignedBoundingBox& clip,
                                    const world::IVec3& origin, std::uint8_t voxel_shift, Sampler& sampler) {
  const unsigned exponent = 2u * cursor.level + 4u + voxel_shift;
  BR_ASSERT(exponent <= 30, "A brick-tree node must span fewer than 2^31 units.");
  const std::int32_t size = std::int32_t{1} << exponent;
  const world::IAxisAlignedBoundingBox node_box(origin, world::wrapping_add(origin, world::IVec3(size)));
  if (!node_box.overlaps(clip)) return {};
  if (cursor.index == 0 && nodes_.size() == 1 && free_head_ == NO_NODE) {
    reserve_nodes(max_nodes_for(clip, origin, voxel_shift));
  }

  const std::int32_t quarter = size / 4;
  for (unsigned i = 0; i < 64; ++i) {
    const world::IVec3 cell_origin(origin.x + static_cast<std::int32_t>(i & 3) * quarter,
                                   origin.y + static_cast<std::int32_t>((i >> 2) & 3) * quarter,
                                   origin.z + static_cast<std::int32_t>(i >> 4) * quarter);
    if (cursor.level == 0) {
      WriteResult written = write_region_brick(cursor, cell_origin, i, clip, voxel_shift, sampler);
      if (!written) return written;
      continue;
    }
    const BrickCursor child = nodes_[cursor.index].has_child(i) ? child_cursor(cursor, i) : split_cell(cursor, i);
    WriteResult written = write_region(child, clip, cell_origin, voxel_shift, sampler);
    collapse_node(child);
    if (!written) return written;
  }
  return {};
}

template <class Sampler>
WriteResult BrickTree::write_region_brick(const BrickCursor& cursor, const world::IVec3& brick_origin, unsigned i,
                                          const world::IAxisAlignedBoundingBox& clip, std::uint8_t voxel_shift,
                                          Sampler& sampler) {
  const world::IAxisAlignedBoundingBox brick_box(
      brick_origin, world::wrapping_add(brick_origin, world::IVec3(std::int32_t{4} << voxel_shift)));
  if (!brick_box.overlaps(clip)) return {};

  const BrickNode& node = nodes_[cursor.index];
  BrickVoxels voxels;
  if (node.has_child(i)) {
    BR_ASSERT(cursor.level == 0, "internal error: entered unreachable code");
    voxels = nodes_[child_index(node, cursor.index, i)].entries;
  } else {
    voxels.fill(node.entries[i]);
  }

  const bool inside = brick_box.intersect(clip) == brick_box;
  for (unsigned k = 0; k < 64; ++k) {
    const world::IVec3 q(brick_origin.x + static_cast<std::int32_t>((k & 3) << voxel_shift),
                         brick_origin.y + static_cast<std::int32_t>(((k >> 2) & 3) << voxel_shift),
                         brick_origin.z + static_cast<std::int32_t>((k >> 4) << voxel_shift));
    if (!inside && !clip.contains(q)) continue;
    SampleResult sample = sampler(q);
    if (!sample) return base::Err(std::move(sample).error());
    voxels[k] = std::max(voxels[k], *sample);
  }
  set_brick(cursor, i, voxels);
  return {};
}

// How a model region reaches the import: a range the library asks to have serialised (written with smoothed
// normals through the overlap grown by 2 units, so that the smoothing sees past the range's faces), or a region it
// has already loaded for a partial blit (written with face normals through the overlap itself).
enum class MapRegionKind { serialize_range, loaded_region };

// The write behind the import's adapter callbacks: the model region `range` is placed in the destination box (whose
// minimum minus `offset` is the tree's origin) and written into `tree`. A range outside the 32-bit coordinate range
// is an error value; a range that misses the destination box writes nothing.
template <class Model>
WriteResult write_map_region(BrickTree& tree, const world::GvoxRegionRange& range, MapRegionKind kind,
                             const world::IAxisAlignedBoundingBox& destination, const world::IVec3& offset,
                             const ImportSettings& settings, Model& model) {
  auto box = world::IAxisAlignedBoundingBox::from_gvox_region(range, settings.swap_yz, settings.scale_shift);
  if (!box) return base::Err(std::move(box).error());
  const world::IAxisAlignedBoundingBox overlap = box->intersect(destination);
  if (overlap.is_empty()) return {};
  const world::IVec3 origin(world::wrapping_sub(destination.min.x, offset.x),
                            world::wrapping_sub(destination.min.y, offset.y),
                            world::wrapping_sub(destination.min.z, offset.z));
  if (kind == MapRegionKind::loaded_region) {
    auto sampler = [&](const world::IVec3& q) { return sample_map_voxel(model, q, overlap, settings); };
    return tree.write_region(ROOT_CURSOR, overlap, origin, settings.voxel_shift, sampler);
  }
  // Grown within the 32-bit range: beyond it there is nothing to write anyway.
  const auto grow = [](std::int32_t v, std::int32_t by) {
    const std::int64_t grown = std::int64_t{v} + by;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(grown, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  const world::IAxisAlignedBoundingBox clip(
      {grow(overlap.min.x, -2), grow(overlap.min.y, -2), grow(overlap.min.z, -2)},
      {grow(overlap.max.x, 2), grow(overlap.max.y, 2), grow(overlap.max.z, 2)});
  auto sampler = [&](const world::IVec3& q) { return sample_map_voxel_smoothed(model, q, clip, settings); };
  return tree.write_region(ROOT_CURSOR, clip, origin, settings.voxel_shift, sampler);
}

}  // namespace voxel::brick
