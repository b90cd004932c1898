/*
 * Checks the tracker's marking, growth and stored form, and how a whole allocator state follows a
 * changing layout. The tracker tests set bits by hand and read them back through may_hold and
 * find_region. The state test takes one state through several layouts in turn, so each step
 * depends on the one before.
 */
#include "velk/page_store/region.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Full regions have 1024 pages; a trailing count of 0 leaves the layout without a trailing region.
DatabaseLayout small_layout(std::uint32_t full, std::uint32_t trailing) {
  DatabaseLayout l{RegionLayout::make(1024, region_header_pages_for(4096, 1024), 4096), full, std::nullopt};
  if (trailing > 0) l.trailing_region = RegionLayout::make(trailing, l.full_region.header_pages, 4096);
  return l;
}

TEST(RegionTrackerTest, NewStoreState) {
  const AllocatorState state = AllocatorState::make(new_store_layout(4096));
  ASSERT_EQ(state.regions.size(), 1u);
  EXPECT_EQ(state.regions[0].max_order(), 20);
  EXPECT_EQ(state.regions[0].capacity(), 1u << 20);
  EXPECT_EQ(state.regions[0].len(), 257u);
  for (std::uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) {
    // Holds even for order 20, though 257 pages cannot contain such a block: make() marks up to
    // the allocator's max_order.
    EXPECT_TRUE(state.tracker.may_hold(0, k));
    EXPECT_EQ(state.tracker.find_region(k), 0u);
    EXPECT_FALSE(state.tracker.may_hold(1, k));
  }
  EXPECT_EQ(state.tracker.capacity(), REGION_TRACKER_CAPACITY);
}

TEST(RegionTrackerTest, GrowKeepsClearBits) {
  RegionTracker t;
  t.mark_free_up_to(0, 20);
  t.mark_free_up_to(999, 3);
  t.grow();
  EXPECT_EQ(t.capacity(), 2048u);
  EXPECT_TRUE(t.may_hold(0, 20));
  EXPECT_TRUE(t.may_hold(999, 3));
  EXPECT_FALSE(t.may_hold(999, 4));
  EXPECT_FALSE(t.may_hold(1000, 0));
  t.mark_free_up_to(1000, 0);
  // 8 bytes of prefix plus 21 bitmaps of 284 bytes each.
  EXPECT_EQ(t.to_bytes().size(), 5972u);
  EXPECT_EQ(*RegionTracker::from_bytes(t.to_bytes()), t);
}

TEST(RegionTrackerTest, MarkFullFromAndFind) {
  RegionTracker t;
  t.mark_free_up_to(2, 5);
  t.mark_free_up_to(7, 9);
  EXPECT_EQ(t.find_region(5), 2u);
  // Region 2 is clear only up to order 5, so the search passes on to region 7.
  EXPECT_EQ(t.find_region(6), 7u);
  t.mark_full_from(2, 3);
  EXPECT_EQ(t.find_region(3), 7u);
  EXPECT_EQ(t.find_region(2), 2u);
  EXPECT_EQ(t.find_region(10), std::nullopt);
}

TEST(AllocatorStateTest, GrowAndShrink) {
  AllocatorState state = AllocatorState::make(small_layout(0, 100));
  state.resize_to(small_layout(2, 10));  // the trailing region becomes full, two more regions
  ASSERT_EQ(state.regions.size(), 3u);
  EXPECT_EQ(state.regions[0].len(), 1024u);
  EXPECT_EQ(state.regions[2].len(), 10u);
  EXPECT_TRUE(state.tracker.may_hold(2, 3));
  EXPECT_FALSE(state.tracker.may_hold(2, 4));  // 10 pages hold at most an order-3 block
  state.resize_to(small_layout(2, 0));
  ASSERT_EQ(state.regions.size(), 2u);
  for (std::uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) EXPECT_FALSE(state.tracker.may_hold(2, k));
  state.resize_to(small_layout(1, 600));  // the last full region shortened into a trailing region
  ASSERT_EQ(state.regions.size(), 2u);
  // The count stayed at two, so nothing was erased and only the last allocator was shortened.
  EXPECT_EQ(state.regions[1].len(), 600u);
  EXPECT_EQ(state.regions[1].capacity(), 1024u);
}

TEST(RegionTrackerTest, MalformedStoredTrackerIsCorrupted) {
  const auto bytes = RegionTracker().to_bytes();
  // No prefix, a prefix without its bitmaps, and a last bitmap one byte short.
  for (std::size_t cut : {std::size_t{0}, std::size_t{8}, bytes.size() - 1}) {
    EXPECT_FALSE(RegionTracker::from_bytes(std::span(bytes).first(cut))) << cut;
  }
  // Bytes 0, 4 and 5 lie in the order count and slot length, 12 and 30 inside the first bitmap.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{12}, std::size_t{30}}) {
    auto bad = bytes;
    bad[at] ^= 0x41;
    EXPECT_FALSE(RegionTracker::from_bytes(bad)) << at;
  }
}

}  // namespace
}  // namespace velk
