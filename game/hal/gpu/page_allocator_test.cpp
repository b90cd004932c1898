#include <gtest/gtest.h>

#include "base/log.h"
#include "game/hal/gpu/dynamic_buffer.h"

namespace hal::gpu {
namespace {

constexpr std::uint64_t kPage = kDynamicBufferPageSize;

struct Step {
  std::uint64_t bytes;
  std::uint64_t first_page;
  std::uint64_t pages;
};

TEST(PageAllocator, PlacesNextFitAfterTheCursor) {
  PageAllocator pages(7, 8, 1 << 30);
  for (const Step& step : {Step{8192, 0, 1}, Step{8193, 1, 2}, Step{1, 3, 1}}) {
    auto placed = pages.reserve(step.bytes);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->first_page * kPage, step.first_page * kPage) << step.bytes;
    EXPECT_EQ(placed->pages, step.pages) << step.bytes;
    EXPECT_FALSE(placed->grown_bytes);
  }
  EXPECT_EQ(pages.cursor(), 4u);

  // Page 0 is free again, but the search goes on from the cursor first.
  pages.free({7, 0, 1});
  EXPECT_EQ(pages.reserve(8192)->first_page, 4u);
  EXPECT_EQ(pages.reserve(3 * kPage)->first_page, 5u);
  // The end is reached: now the search wraps and finds page 0.
  EXPECT_EQ(pages.reserve(8192)->first_page, 0u);
  EXPECT_EQ(pages.cursor(), 1u);
}

TEST(PageAllocator, WrappedSearchSkipsRunsStraddlingTheCursor) {
  PageAllocator pages(1, 8, 1 << 30);
  ASSERT_TRUE(pages.reserve(8 * kPage));
  pages.free({1, 2 * kPage, 4});
  ASSERT_EQ(pages.reserve(2 * kPage)->first_page, 2u);  // wrapped: cursor 4
  pages.free({1, 2 * kPage, 2});                        // pages 2-5 free, cursor 4
  // Pages 2-4 would fit but straddle the cursor: neither search takes them, the buffer grows.
  auto placed = pages.reserve(3 * kPage);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->first_page, 8u);
  EXPECT_TRUE(placed->grown_bytes);
}

TEST(PageAllocator, GrowsWhenNothingFitsAndLogsTheOldPageCount) {
  logging::Capture capture(*logging::Filter::parse("hal::gpu=debug"));
  PageAllocator pages(1, 8, 1 << 30);
  ASSERT_TRUE(pages.reserve(5 * kPage));
  auto placed = pages.reserve(6 * kPage);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->first_page, 8u);
  EXPECT_EQ(placed->pages, 6u);
  // 14 pages needed, at least twice the 8 it had: the next power of two of 16 pages.
  EXPECT_EQ(placed->grown_bytes, 16 * kPage);
  EXPECT_EQ(pages.page_count(), 16u);
  EXPECT_EQ(pages.cursor(), 14u);
  EXPECT_TRUE(pages.in_use(13));
  EXPECT_FALSE(pages.in_use(5));
  EXPECT_TRUE(capture.contains("Dynamic buffer of size 8 filled; resizing to 114688 to accomodate 6 pages."));
}

TEST(PageAllocator, RefusesGrowthPastTheLimitAndTakesNothing) {
  PageAllocator pages(1, 8, 12 * kPage);
  ASSERT_TRUE(pages.reserve(6 * kPage));
  auto refused = pages.reserve(7 * kPage);  // 15 pages needed, 12 allowed
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().requested_bytes, 15 * kPage);
  EXPECT_EQ(pages.page_count(), 8u);
  EXPECT_EQ(pages.cursor(), 6u);
  // Growth up to the limit is clamped to it rather than doubled past it.
  auto grown = pages.reserve(4 * kPage);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->grown_bytes, 12 * kPage);
}

TEST(PageAllocator, NeverPlacesARunWhereItsOffsetLeavesTheHandle) {
  // A device may allow buffers past 4 GiB, but a handle's offset is 32-bit: the buffer stops at 4 GiB.
  constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
  PageAllocator pages(1, kFourGiB / kPage, 2 * kFourGiB);
  auto whole = pages.reserve(kFourGiB);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first_page, 0u);
  auto refused = pages.reserve(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().limit_bytes, kFourGiB);
  EXPECT_EQ(pages.page_count(), kFourGiB / kPage);
}

TEST(PageAllocator, FreeingAnEmptyHandleDoesNothing) {
  PageAllocator pages(3, 8, 1 << 30);
  pages.free({3, 0, 0});
  EXPECT_EQ(pages.cursor(), 0u);
}

TEST(PageAllocatorDeathTest, RefusedFrees) {
  PageAllocator pages(3, 8, 1 << 30);
  EXPECT_DEATH(pages.free({4, 0, 1}), "Attempted to free handle that belonged to separate allocation.");
  EXPECT_DEATH(pages.free({3, 7 * kPage, 2}), "Freed pages lie outside the dynamic buffer.");
}

TEST(DynamicBufferSizes, InitialSizeAndGrowth) {
  Limits limits;
  limits.max_storage_buffer_binding_size = 128u << 20;
  limits.max_buffer_size = 1u << 30;
  EXPECT_EQ(dynamic_buffer_initial_size(limits, kUsageStorage, kDynamicBufferInitialCap), 128u << 20);
  limits.max_storage_buffer_binding_size = (128u << 20) + 4;  // not a power of two: round down, never up
  EXPECT_EQ(dynamic_buffer_initial_size(limits, kUsageStorage, kDynamicBufferInitialCap), 128u << 20);
  limits.max_storage_buffer_binding_size = std::uint64_t{4} << 30;
  limits.max_buffer_size = std::uint64_t{4} << 30;
  EXPECT_EQ(dynamic_buffer_initial_size(limits, kUsageStorage, kDynamicBufferInitialCap), 512u << 20);
  EXPECT_EQ(dynamic_buffer_initial_size(limits, kUsageStorage, 100), kPage);

  struct Case {
    std::uint64_t current, minimum, limit, grown;
  };
  for (const Case& c : {Case{64, 65, 1 << 20, 128}, Case{64, 300, 1 << 20, 512}, Case{0, 1, 1 << 20, 1},
                        Case{96, 97, 150, 150}, Case{100, 0, 1000, 200}}) {
    EXPECT_EQ(grown_size(c.current, c.minimum, c.limit), c.grown) << c.current << " " << c.minimum;
  }
}

}  // namespace
}  // namespace hal::gpu
