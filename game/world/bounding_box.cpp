/*
 * Builds, intersects and prints integer boxes whose maximum corner is exclusive. A model region is
 * range-checked and scaled in 64 bits before its corners reach the checked constructor, so bad
 * model data comes back as an error value, while a reversed pair handed straight to that
 * constructor stops the program. Intersection bypasses the check, because disjoint boxes naturally
 * give reversed corners.
 */
#include "game/world/bounding_box.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/fatal.h"

namespace world {

std::string to_string(const IVec3& v) { return fmt::format("IVec3({}, {}, {})", v.x, v.y, v.z); }

std::string to_string(const IAxisAlignedBoundingBox& box) {
  return fmt::format("IAxisAlignedBoundingBox {{ min: {}, max: {} }}", to_string(box.min), to_string(box.max));
}

std::string to_pretty_string(const IVec3& v, int indent) {
  // The indent must not be negative: the cast would turn it into a huge length. The opening line
  // gets no indent, as the box form has already written "min: " before it.
  const std::string outer(static_cast<std::size_t>(indent) * 4, ' ');
  const std::string inner = outer + "    ";
  return fmt::format("IVec3(\n{1}{2},\n{1}{3},\n{1}{4},\n{0})", outer, inner, v.x, v.y, v.z);
}

std::string to_pretty_string(const IAxisAlignedBoundingBox& box) {
  return fmt::format("IAxisAlignedBoundingBox {{\n    min: {},\n    max: {},\n}}", to_pretty_string(box.min, 1),
                     to_pretty_string(box.max, 1));
}

IAxisAlignedBoundingBox::IAxisAlignedBoundingBox(const IVec3& min, const IVec3& max) : min(min), max(max) {
  if (max.x < min.x || max.y < min.y || max.z < min.z) [[unlikely]] {
    base::fatal(fmt::format("The maximum box corner must be bigger than the minimum. ({} {})", to_string(min),
                            to_string(max)));
  }
}

IAxisAlignedBoundingBox IAxisAlignedBoundingBox::intersect(const IAxisAlignedBoundingBox& other) const {
  // For x ranges [0, 4) and [10, 11) this gives min 10 and max 4, which the checked constructor
  // would refuse.
  return {Unchecked{},
          {std::max(min.x, other.min.x), std::max(min.y, other.min.y), std::max(min.z, other.min.z)},
          {std::min(max.x, other.max.x), std::min(max.y, other.max.y), std::min(max.z, other.max.z)}};
}

base::Result<IAxisAlignedBoundingBox, GvoxError> IAxisAlignedBoundingBox::from_gvox_region(
    const GvoxRegionRange& range, bool swap_yz, std::uint8_t scale_shift) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  const auto out_of_range = [&] {
    return base::Err(GvoxError{GvoxError::kInvalidParameter,
                               fmt::format("The model region at ({}, {}, {}) with extent ({}, {}, {}) scaled by "
                                           "2^{} leaves the 32-bit coordinate range.",
                                           range.offset[0], range.offset[1], range.offset[2], range.extent[0],
                                           range.extent[1], range.extent[2], scale_shift)});
  };
  // Must come before the shifts below: at 32 the bounds would shrink to -1 and 0 and still let a
  // region at zero through.
  if (scale_shift > 31) return out_of_range();

  // Exact arithmetic in 64 bits: offset + extent is below 2^33 in magnitude, so the corners are checked against the
  // range scaled down before they are scaled up (a product of up to 2^33 and 2^31 would overflow even 64 bits).
  const std::array<int, 3> axes = swap_yz ? std::array<int, 3>{0, 2, 1} : std::array<int, 3>{0, 1, 2};
  const std::int64_t low = kLow >> scale_shift;    // exact: kLow is -2^31
  // With a shift of 5 this is 67108863, which scales to 2147483616; one more would scale to 2^31.
  const std::int64_t high = kHigh >> scale_shift;  // the largest value whose scaled form still fits
  std::array<std::int32_t, 3> lo{}, hi{};
  for (int a = 0; a < 3; ++a) {
    const std::int64_t min = range.offset[axes[a]];
    const std::int64_t max = min + range.extent[axes[a]];
    // Two comparisons are enough: the extent is unsigned, so max is at least min, which also keeps
    // the constructor below from stopping.
    if (min < low || max > high) return out_of_range();
    lo[a] = static_cast<std::int32_t>(min * (std::int64_t{1} << scale_shift));
    hi[a] = static_cast<std::int32_t>(max * (std::int64_t{1} << scale_shift));
  }
  return IAxisAlignedBoundingBox({lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]});
}

}  // namespace world
