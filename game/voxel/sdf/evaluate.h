#pragma once
// The two evaluations through which shapes reach brick trees: classifying the 64 cells of a node as clearly inside,
// clearly outside or near the surface, and filling one 4 x 4 x 4 brick voxel by voxel with surface normals.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include <glm/vec3.hpp>

#include "game/voxel/sdf/shape.h"
#include "game/world/bounding_box.h"

namespace voxel::sdf {

// Per-cell verdicts of one node, bit i for cell x + 4y + 16z. A clear `boundary` bit settles the cell: wholly outside
// when its `outside` bit is set, wholly inside when clear. A set `boundary` bit sends it to the next finer level.
struct CellBounds {
  std::uint64_t boundary = 0;
  std::uint64_t outside = 0;
  bool operator==(const CellBounds&) const = default;
};

// The single-precision value nearest sqrt(3)/2: half the diagonal of a unit cube.
inline constexpr float kHalfDiagonal = 0.8660254f;

// Half a cell's diagonal plus one voxel: past this distance from its centre no voxel of the cell can be a surface
// voxel, and no neighbour of one can change that.
inline float cell_threshold(float cell_edge) { return kHalfDiagonal * cell_edge + 1.0f; }

// `level` is the exponent of the node's edge: 8 (root, 64-voxel cells), 6 (16-voxel cells) or 4 (bricks).
template <SdfShape S>
CellBounds sdf_cell_bounds(const S& shape, glm::ivec3 node_min, int level) {
  const float s = static_cast<float>(1u << (level - 2));
  const glm::vec3 c0(std::fmaf(s, 0.5f, static_cast<float>(node_min.x)),
                     std::fmaf(s, 0.5f, static_cast<float>(node_min.y)),
                     std::fmaf(s, 0.5f, static_cast<float>(node_min.z)));
  const float threshold = cell_threshold(s);
  CellBounds bounds;
  for (int i = 0; i < 64; ++i) {
    const glm::vec3 centre(c0.x + static_cast<float>(i & 3) * s, c0.y + static_cast<float>((i >> 2) & 3) * s,
                           c0.z + static_cast<float>(i >> 4) * s);
    const float d = shape.distance(centre);
    // Written so that a distance of exactly the threshold, or not-a-number, counts as boundary.
    const bool settled = std::fabs(d) > threshold;
    bounds.boundary |= static_cast<std::uint64_t>(!settled) << i;
    bounds.outside |= static_cast<std::uint64_t>(d > 0.0f) << i;
  }
  return bounds;
}

// What the placing and cube fills write. The carving fill uses `kCarveFillMaterial`.
struct SdfFillMaterial {
  glm::vec3 colour{0.0f};       // colour of surface voxels, each channel 0..1
  std::uint32_t interior = 0;   // inside voxels that are not surface voxels
  std::uint32_t exterior = 0;   // voxels that are not inside
  std::uint8_t substance = 0;   // substance of surface voxels, 0..127
};

// Carving empties the inside (0), marks the outside as "leave alone" (1) and writes walls of colour 0, substance 1,
// of which the merge takes only the normal and bit 31.
inline constexpr SdfFillMaterial kCarveFillMaterial{glm::vec3(0.0f), 0u, 1u, 1u};

// One brick as the fill produces it: the layout of a brick node, bit i of `mask` set on surface voxels.
struct BrickFill {
  std::uint64_t mask = 0;
  std::array<std::uint32_t, 64> words{};
};

// Surface word of the fill: colour channels truncated from 15 x channel, the normal, the substance and bit 31.
std::uint32_t surface_word(glm::vec3 normal, const SdfFillMaterial& material);

namespace detail {

// Voxels on each face of a brick and the step to the neighbour beyond that face.
struct BrickFace {
  std::uint64_t voxels;
  glm::vec3 step;
};
inline constexpr std::array<BrickFace, 6> kBrickFaces{{
    {0x1111111111111111ull, glm::vec3(-1.0f, 0.0f, 0.0f)},
    {0x8888888888888888ull, glm::vec3(1.0f, 0.0f, 0.0f)},
    {0x000F000F000F000Full, glm::vec3(0.0f, -1.0f, 0.0f)},
    {0xF000F000F000F000ull, glm::vec3(0.0f, 1.0f, 0.0f)},
    {0x000000000000FFFFull, glm::vec3(0.0f, 0.0f, -1.0f)},
    {0xFFFF000000000000ull, glm::vec3(0.0f, 0.0f, 1.0f)},
}};

// Voxels with a face neighbour inside the brick that is set in `out` (and the voxels of `out` themselves).
inline std::uint64_t exposed_within(std::uint64_t out) {
  return out | ((out << 1) & 0xEEEEEEEEEEEEEEEEull) | ((out >> 1) & 0x7777777777777777ull) |
         ((out << 4) & 0xFFF0FFF0FFF0FFF0ull) | ((out >> 4) & 0x0FFF0FFF0FFF0FFFull) | (out << 16) | (out >> 16);
}

inline glm::vec3 voxel_offset(int i) {
  return glm::vec3(static_cast<float>(i & 3), static_cast<float>((i >> 2) & 3), static_cast<float>(i >> 4));
}

}  // namespace detail

// Fills brick `child` (0..63) of the 16-voxel node whose sampling-space corner is `node_min`.
template <SdfShape S>
BrickFill sdf_fill_brick(const S& shape, glm::ivec3 node_min, int child, const SdfFillMaterial& material) {
  // Wrapping: a tree placed at the very end of the coordinate range must not overflow.
  const glm::ivec3 corner = world::wrapping_add(node_min, 4 * glm::ivec3(child & 3, (child >> 2) & 3, child >> 4));
  const glm::vec3 p0(static_cast<float>(corner.x) + 0.5f, static_cast<float>(corner.y) + 0.5f,
                     static_cast<float>(corner.z) + 0.5f);

  std::uint64_t inside = 0;
  for (int i = 0; i < 64; ++i) {
    const float d = shape.distance(p0 + detail::voxel_offset(i));
    inside |= static_cast<std::uint64_t>(d <= 0.0f) << i;
  }

  std::uint64_t exposed = detail::exposed_within(~inside);
  for (const detail::BrickFace& face : detail::kBrickFaces) {
    const glm::vec3 base = p0 + face.step;
    for (std::uint64_t todo = face.voxels & ~exposed; todo != 0; todo &= todo - 1) {
      const int i = std::countr_zero(todo);
      const float d = shape.distance(base + detail::voxel_offset(i));
      exposed |= static_cast<std::uint64_t>(d > 0.0f) << i;
    }
  }

  BrickFill fill;
  fill.mask = inside & exposed;
  for (int i = 0; i < 64; ++i) {
    fill.words[i] = ((inside >> i) & 1) != 0 ? material.interior : material.exterior;
  }
  for (std::uint64_t todo = fill.mask; todo != 0; todo &= todo - 1) {
    const int i = std::countr_zero(todo);
    fill.words[i] = surface_word(shape.normal(p0 + detail::voxel_offset(i)), material);
  }
  return fill;
}

}  // namespace voxel::sdf
