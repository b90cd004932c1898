/*
 * Pins down the box rules: half-open containment, overlap, the stop on reversed corners, and the
 * conversion of model regions. The conversion runs from a table in which a row holds a region, an
 * axis swap, a scale shift and the expected corners or failure. Its rows cluster at the two ends
 * of the signed 32-bit range, where a slip in the order of checking and scaling would show.
 */
#include "game/world/bounding_box.h"

#include <gtest/gtest.h>

#include <limits>

namespace world {
namespace {

using Box = IAxisAlignedBoundingBox;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(BoundingBox, Texts) {
  EXPECT_EQ(to_string(IVec3(1, -2, 3)), "IVec3(1, -2, 3)");
  EXPECT_EQ(to_string(Box({0, 0, 0}, {4, 4, 4})),
            "IAxisAlignedBoundingBox { min: IVec3(0, 0, 0), max: IVec3(4, 4, 4) }");
}

TEST(BoundingBox, ContainmentIsHalfOpen) {
  const Box box({-1, 0, 2}, {3, 4, 5});
  // The minimum corner belongs to the box and the maximum does not. The later points step just
  // outside on one axis at a time, so a wrong comparison on a single axis is caught.
  EXPECT_TRUE(box.contains(box.min));
  EXPECT_FALSE(box.contains(box.max));
  EXPECT_TRUE(box.contains({2, 3, 4}));
  EXPECT_FALSE(box.contains({3, 3, 4}));
  EXPECT_FALSE(box.contains({2, 4, 4}));
  EXPECT_FALSE(box.contains({2, 3, 5}));
  EXPECT_FALSE(box.contains({-2, 0, 2}));
  EXPECT_FALSE(box.is_empty());

  // Equal corners are accepted by the constructor but hold no position, not even the corner
  // itself.
  const Box flat({1, 1, 1}, {1, 1, 1});
  EXPECT_TRUE(flat.is_empty());
  EXPECT_FALSE(flat.contains({1, 1, 1}));
  // One axis without extent is enough to make the whole box empty.
  EXPECT_TRUE(Box({0, 0, 0}, {5, 0, 5}).is_empty());
}

TEST(BoundingBox, Intersection) {
  const Box a({0, 0, 0}, {4, 8, 8});
  // Boxes that only share the face x = 4 do not overlap: the result runs from 4 to 4 on x.
  EXPECT_TRUE(a.intersect(Box({4, 0, 0}, {8, 8, 8})).is_empty());
  EXPECT_FALSE(a.overlaps(Box({4, 0, 0}, {8, 8, 8})));
  // Per axis the larger minimum and the smaller maximum win: x gives 4 to 5, y gives 0 to 3 and z
  // gives 2 to 8.
  const Box b = Box({0, 0, 0}, {5, 8, 8}).intersect(Box({4, -3, 2}, {8, 3, 9}));
  EXPECT_EQ(b, Box({4, 0, 2}, {5, 3, 8}));
  // Disjoint boxes give an empty result without a stop, even where its maximum lies below its minimum.
  const Box far = a.intersect(Box({10, 10, 10}, {11, 11, 11}));
  EXPECT_TRUE(far.is_empty());
  // Shows that the corners really are reversed, 4 against 10, so the result cannot have gone
  // through the checked constructor.
  EXPECT_LT(far.max.x, far.min.x);
}

TEST(BoundingBoxDeathTest, MaximumBelowMinimumStopsWithBothCorners) {
  // Only x is reversed here, so a single bad axis must be enough to stop. The pattern is a regular
  // expression, hence the escaped brackets and dots.
  EXPECT_DEATH(Box({0, 0, 0}, {-1, 0, 0}),
               "The maximum box corner must be bigger than the minimum\\. \\(IVec3\\(0, 0, 0\\) "
               "IVec3\\(-1, 0, 0\\)\\)");
  // A minimum of 2^31 - 4 with a size of 4 wraps.
  const IVec3 min(0, kMax - 3, 0);
  // Only y wraps, from 2147483644 to -2147483648; x and z stay valid.
  EXPECT_DEATH(Box(min, wrapping_add(min, IVec3(4, 4, 4))),
               "bigger than the minimum\\. \\(IVec3\\(0, 2147483644, 0\\) IVec3\\(4, -2147483648, 4\\)\\)");
}

struct GvoxCase {
  const char* name;
  GvoxRegionRange range;
  bool swap_yz;
  std::uint8_t scale_shift;
  bool ok;
  IVec3 min, max;
  // Makes the test framework show the case name in its output instead of the raw bytes of the
  // struct.
  friend void PrintTo(const GvoxCase& c, std::ostream* os) { *os << c.name; }
};

class FromGvoxRegion : public testing::TestWithParam<GvoxCase> {};

TEST_P(FromGvoxRegion, GivesTheScaledBoxOrAnError) {
  const GvoxCase& c = GetParam();
  const auto box = Box::from_gvox_region(c.range, c.swap_yz, c.scale_shift);
  // Has to be an ASSERT: on a mismatch the code below would read a value or an error that the
  // result does not hold.
  ASSERT_EQ(box.has_value(), c.ok);
  if (c.ok) {
    EXPECT_EQ(box->min, c.min);
    EXPECT_EQ(box->max, c.max);
  } else {
    EXPECT_EQ(box.error().code, GvoxError::kInvalidParameter);
    EXPECT_NE(display(box.error()).find("leaves the 32-bit coordinate range"), std::string::npos);
  }
}

// In the first row the swap makes y run from 3 to 9 and z from 2 to 7; doubled, that is 6 to 18
// and 4 to 14. In "huge_extent" the end is -2^31 + 1 + 2^32 - 1 = 2^31, one past the top. At shift
// 31 the unscaled bounds are -1 and 0, so -1 to 0 fits and 0 to 1 does not. Row names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FromGvoxRegion,
    testing::Values(
        GvoxCase{"swapped_and_scaled", {{1, 2, 3}, {4, 5, 6}}, true, 1, true, {2, 6, 4}, {10, 18, 14}},
        GvoxCase{"plain", {{1, 2, 3}, {4, 5, 6}}, false, 0, true, {1, 2, 3}, {5, 7, 9}},
        GvoxCase{"negative_offset", {{-8, -1, 0}, {8, 1, 0}}, false, 5, true, {-256, -32, 0}, {0, 0, 0}},
        GvoxCase{"up_to_the_top", {{kMax - 4, 0, 0}, {4, 1, 1}}, false, 0, true, {kMax - 4, 0, 0}, {kMax, 1, 1}},
        GvoxCase{"down_to_the_bottom", {{kMin, kMin, kMin}, {0, 0, 0}}, false, 0, true, {kMin, kMin, kMin},
                 {kMin, kMin, kMin}},
        GvoxCase{"sum_overflows", {{kMax - 3, 0, 0}, {4, 1, 1}}, false, 0, false, {}, {}},
        GvoxCase{"whole_axis", {{kMin, 0, 0}, {0xFFFF'FFFFu, 1, 1}}, false, 0, true, {kMin, 0, 0}, {kMax, 1, 1}},
        GvoxCase{"huge_extent", {{kMin + 1, 0, 0}, {0xFFFF'FFFFu, 1, 1}}, false, 0, false, {}, {}},
        GvoxCase{"swapped_axis_overflows", {{0, 0, kMax}, {1, 1, 1}}, true, 0, false, {}, {}},
        GvoxCase{"shift_overflows_max", {{0, 0, 0}, {1, 1, 1 << 27}}, false, 5, false, {}, {}},
        GvoxCase{"shift_overflows_min", {{0, -(1 << 27) - 1, 0}, {1, 1, 1}}, false, 5, false, {}, {}},
        GvoxCase{"shift_reaches_the_bottom", {{0, -(1 << 26), 0}, {1, 1, 1}}, false, 5, true, {0, kMin, 0},
                 {32, kMin + 32, 32}},
        // At the largest shift the unscaled corner (up to 2^33) times 2^31 leaves even 64 bits.
        GvoxCase{"largest_shift_far_corner", {{kMax, 0, 0}, {0xFFFF'FFFFu, 1, 1}}, false, 31, false, {}, {}},
        GvoxCase{"largest_shift_negative", {{kMin, 0, 0}, {0xFFFF'FFFFu, 1, 1}}, false, 31, false, {}, {}},
        GvoxCase{"largest_shift_bottom", {{-1, 0, 0}, {1, 0, 0}}, false, 31, true, {kMin, 0, 0}, {0, 0, 0}},
        GvoxCase{"largest_shift_one_up", {{0, 0, 0}, {1, 0, 0}}, false, 31, false, {}, {}},
        GvoxCase{"shift_past_the_range", {{0, 0, 0}, {0, 0, 0}}, false, 32, false, {}, {}},
        GvoxCase{"shift_30_top", {{1, 0, 0}, {0, 0, 0}}, false, 30, true, {1 << 30, 0, 0}, {1 << 30, 0, 0}}),
    [](const testing::TestParamInfo<GvoxCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace world
