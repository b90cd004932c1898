#pragma once
// Integer boxes: half-open ranges of voxel positions. They describe what a brick-tree write may change, the whole
// of a copied tree and the part of a model that an import writes. Every checked construction goes through the
// constructor, so a box never has a maximum corner below its minimum.

#include <array>
#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "game/world/gvox_error.h"

namespace world {

using IVec3 = glm::ivec3;

// "IVec3(1, -2, 3)"
std::string to_string(const IVec3& v);
// The alternate form: one component per line, four spaces per level, trailing commas; `indent` levels deep.
std::string to_pretty_string(const IVec3& v, int indent = 0);

// Componentwise sum modulo 2^32; signed overflow is undefined in C++, so the arithmetic is done unsigned.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline IVec3 wrapping_add(const IVec3& a, const IVec3& b) {
  return {wrapping_add(a.x, b.x), wrapping_add(a.y, b.y), wrapping_add(a.z, b.z)};
}

// A model region as the voxel-format library delivers it: a signed offset and an unsigned extent per axis.
struct GvoxRegionRange {
  std::array<std::int32_t, 3> offset{};
  std::array<std::uint32_t, 3> extent{};
};

struct IAxisAlignedBoundingBox {
  IVec3 min{};
  IVec3 max{};

  // The empty box at the origin.
  IAxisAlignedBoundingBox() = default;
  // Stops the program when max is below min on any axis (equal corners give an empty box).
  IAxisAlignedBoundingBox(const IVec3& min, const IVec3& max);

  // The box of a model region in import units: axes swapped as asked, each model voxel covering 2^scale_shift
  // units. Ranges whose corners leave the signed 32-bit range come from the model file, so they are an error value.
  static base::Result<IAxisAlignedBoundingBox, GvoxError> from_gvox_region(const GvoxRegionRange& range,
                                                                           bool swap_yz, std::uint8_t scale_shift);

  bool contains(const IVec3& p) const {
    return min.x <= p.x && min.y <= p.y && min.z <= p.z && p.x < max.x && p.y < max.y && p.z < max.z;
  }
  bool is_empty() const { return min.x >= max.x || min.y >= max.y || min.z >= max.z; }
  // The overlap of two boxes. Unchecked: when they do not overlap the result is empty (and may have max < min).
  IAxisAlignedBoundingBox intersect(const IAxisAlignedBoundingBox& other) const;
  bool overlaps(const IAxisAlignedBoundingBox& other) const { return !intersect(other).is_empty(); }

  friend bool operator==(const IAxisAlignedBoundingBox&, const IAxisAlignedBoundingBox&) = default;

 private:
  struct Unchecked {};
  IAxisAlignedBoundingBox(Unchecked, const IVec3& min, const IVec3& max) : min(min), max(max) {}
};

// "IAxisAlignedBoundingBox { min: IVec3(0, 0, 0), max: IVec3(4, 4, 4) }"
std::string to_string(const IAxisAlignedBoundingBox& box);
// The alternate form, one field or component per line:
//   IAxisAlignedBoundingBox {
//       min: IVec3(
//           0,
//           ...
//       ),
//       max: ...
//   }
std::string to_pretty_string(const IAxisAlignedBoundingBox& box);

}  // namespace world
