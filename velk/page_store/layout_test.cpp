/*
 * Pins the layout arithmetic to worked numbers for 4096-byte pages, so a change that would move
 * regions in a store shows up as a failed test. Sizes and header counts come first, then layouts
 * built from a wanted size and from a file length, with a round trip between the two. The last
 * tests cover shrinking and the assertions that stop the program.
 */
#include "velk/page_store/layout.h"

#include <gtest/gtest.h>

#include "velk/page_store/buddy_allocator.h"
#include "velk/page_store/region.h"

namespace velk {
namespace {

constexpr std::uint32_t kP = 4096;
constexpr std::uint32_t kM = 1048576;
constexpr std::uint32_t kH = 130;
// 130 header pages and 1048576 data pages make 1048706 pages of 4096 bytes.
constexpr std::uint64_t kFullRegion = 4295499776;

TEST(LayoutTest, StoredSizesAndHeaderPages) {
  // The header page count rests on this computed size, so it has to equal what a real allocator
  // serializes to, which the next line checks.
  EXPECT_EQ(BuddyAllocator::stored_len_for(kM), 529312u);
  EXPECT_EQ(BuddyAllocator(kM, kM).to_bytes().size(), 529312u);
  EXPECT_EQ(region_header_pages_for(kP, kM), kH);
  EXPECT_EQ(RegionTracker().to_bytes().size(), 3284u);
  EXPECT_EQ(RegionTracker::stored_len_for(2048), 5972u);
  EXPECT_EQ(RegionLayout::make(kM, kH, kP).len(), kFullRegion);
  EXPECT_EQ(region_max_data_pages_for(kP), kM);
  EXPECT_EQ(to_string(RegionLayout::make(257, 130, 4096)),
            "RegionLayout { num_pages: 257, header_pages: 130, page_size: 4096 }");
}

TEST(LayoutTest, NewStore) {
  const DatabaseLayout layout = new_store_layout(kP);
  EXPECT_EQ(layout.full_region_count, 0u);
  ASSERT_TRUE(layout.trailing_region);
  EXPECT_EQ(*layout.trailing_region, RegionLayout::make(257, kH, kP));
  // One header page, 130 region header pages and 257 data pages: 388 pages of 4096 bytes.
  EXPECT_EQ(layout.len(), 1589248u);
  EXPECT_EQ(layout.region_base_address(0), kP);
}

struct FromFileCase {
  std::uint64_t file_len;
  std::uint32_t full;
  std::uint32_t trailing;  // 0: none
};

TEST(LayoutTest, FromFileLen) {
  // Ends exactly after the second full region, so whatever a case adds is the rest that may become
  // a trailing region.
  const std::uint64_t two_full = kP + 2 * kFullRegion;
  const FromFileCase cases[] = {
      {1589248, 0, 257},
      {two_full + 140 * kP, 2, 10},
      {two_full + 140 * kP - 4095, 2, 9},  // a partial page is dropped
      {two_full + 130 * kP, 2, 0},         // header pages without a data page
      {kP + kFullRegion, 1, 0},
  };
  for (const FromFileCase& c : cases) {
    const DatabaseLayout layout = DatabaseLayout::from_file_len(c.file_len, kH, kM, kP);
    EXPECT_EQ(layout.full_region_count, c.full) << c.file_len;
    EXPECT_EQ(layout.trailing_region ? layout.trailing_region->num_pages : 0, c.trailing) << c.file_len;
    // The full region's shape is filled in even when the file holds no full region.
    EXPECT_EQ(layout.full_region, RegionLayout::make(kM, kH, kP));
  }
}

TEST(LayoutTest, Calculate) {
  struct Case {
    std::uint64_t desired;
    std::uint32_t full;
    std::uint32_t trailing;
  };
  const Case cases[] = {
      {(1ull << 32) + 1, 1, 1},
      {2ull << 32, 2, 0},
      {1ull << 32, 0, kM},  // as many pages as a full region, but trailing
      {1, 0, 1},
      {1052672, 0, 257},
  };
  for (const Case& c : cases) {
    const DatabaseLayout layout = DatabaseLayout::calculate(c.desired, kM, kP);
    EXPECT_EQ(layout.full_region_count, c.full) << c.desired;
    EXPECT_EQ(layout.trailing_region ? layout.trailing_region->num_pages : 0, c.trailing) << c.desired;
    // Would wrap for a layout without regions; each case asks for at least one byte and so has
    // one.
    const std::uint32_t last = layout.num_regions() - 1;
    EXPECT_EQ(layout.len(), layout.region_base_address(last) + layout.region_layout(last).len());
  }
  // A trailing region as large as a full one reads back as a full region of the same length.
  const DatabaseLayout trailing_full = DatabaseLayout::calculate(1ull << 32, kM, kP);
  // After the header page the file is exactly one full region long, so the division gives 1 with
  // no rest. The two layouts compare unequal although their lengths match.
  const DatabaseLayout read_back = DatabaseLayout::from_file_len(trailing_full.len(), kH, kM, kP);
  EXPECT_EQ(read_back.full_region_count, 1u);
  EXPECT_FALSE(read_back.trailing_region);
  EXPECT_EQ(read_back.len(), trailing_full.len());
}

TEST(LayoutTest, ShrinkExamples) {
  // Zero pages means no trailing region, since make() refuses an empty one.
  const auto trailing = [](std::uint32_t full, std::uint32_t pages) {
    DatabaseLayout l{RegionLayout::make(kM, kH, kP), full, std::nullopt};
    if (pages > 0) l.trailing_region = RegionLayout::make(pages, kH, kP);
    return l;
  };
  struct Case {
    DatabaseLayout layout;
    std::uint32_t last_pages, tail;
    std::optional<DatabaseLayout> expected;
  };
  // In these cases a region that is all tail goes whole if another remains; otherwise half the
  // tail goes, rounded down: 257 - 200 / 2 = 157 and 1048576 - 600000 / 2 = 748576. A tail of 120
  // out of 257 gives nullopt, which differs from getting the same layout back, as the one-page
  // store does.
  const Case cases[] = {
      {trailing(0, 257), 257, 200, trailing(0, 157)},
      {trailing(0, 257), 257, 257, trailing(0, 129)},
      {trailing(0, 257), 257, 120, std::nullopt},
      {trailing(2, 300), 300, 300, trailing(2, 0)},
      {trailing(2, 0), kM, kM, trailing(1, 0)},
      {trailing(2, 0), kM, 600000, trailing(1, 748576)},
      {trailing(0, 1), 1, 0, trailing(0, 1)},  // every commit takes the shrink path: nothing to give back
      {trailing(0, 1), 1, 1, trailing(0, 1)},
      {trailing(1, 1), 1, 1, trailing(1, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shrunk_layout(c.layout, c.last_pages, c.tail), c.expected) << c.tail;
  }
  // The 100 pages given back, at 4096 bytes each.
  EXPECT_EQ(trailing(0, 257).len() - trailing(0, 157).len(), 409600u);
}

TEST(LayoutDeathTest, RegionOutOfRangeStops) {
  const DatabaseLayout layout = new_store_layout(kP);
  // A new store has region 0 alone, so 1 is the first index out of range. The expected text is a
  // regular expression, hence the escaped dot and parentheses.
  EXPECT_DEATH(layout.region_layout(1), "assertion failed: region < self\\.num_regions\\(\\)");
  EXPECT_DEATH(RegionLayout::make(0, kH, kP), "assertion failed: num_pages > 0");
}

}  // namespace
}  // namespace velk
