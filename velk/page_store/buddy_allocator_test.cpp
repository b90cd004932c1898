#include "velk/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <set>

#include "velk/page_store/bitmap.h"

namespace velk {
namespace {

using Blocks = std::vector<std::pair<std::uint32_t, std::uint8_t>>;

Blocks sorted(Blocks b) {
  std::sort(b.begin(), b.end());
  return b;
}

TEST(PageBitmapTest, LevelShapes) {
  struct Case {
    std::uint32_t capacity;
    std::vector<std::uint32_t> level_lens;  // top first
    std::size_t stored;
  };
  const Case cases[] = {
      {64, {64}, 4 + 4 + 12},
      {65, {2, 65}, 4 + 8 + 12 + 20},
      {1000, {16, 1000}, 156},
      {1048576, {4, 256, 16384, 1048576}, 4 + 16 + 12 + 36 + 2052 + 131076},
  };
  for (const Case& c : cases) {
    const PageBitmap b(c.capacity);
    EXPECT_EQ(b.get_height(), c.level_lens.size());
    EXPECT_EQ(b.len(), c.capacity);
    EXPECT_EQ(b.stored_len(), c.stored);
    const auto bytes = b.to_bytes();
    EXPECT_EQ(bytes.size(), c.stored);
    EXPECT_EQ(*PageBitmap::from_bytes(bytes), b);
  }
  const auto bytes = PageBitmap(1000).to_bytes();
  EXPECT_EQ(bytes[4], 24);  // end offsets 24 and 156
  EXPECT_EQ(bytes[8], 156);
}

TEST(PageBitmapTest, LowestClearAcrossLevels) {
  PageBitmap b(5000);
  EXPECT_EQ(b.lowest_clear(), std::nullopt);
  b.clear(4999);
  b.clear(64 * 40 + 3);
  EXPECT_EQ(b.lowest_clear(), 64u * 40 + 3);
  b.set(64 * 40 + 3);
  EXPECT_EQ(b.lowest_clear(), 4999u);
  // Filling a whole word sets its summary bit; clearing one bit of it clears the bit again.
  for (std::uint32_t i = 0; i < 64; ++i) b.clear(i);
  for (std::uint32_t i = 0; i < 63; ++i) b.set(i);
  EXPECT_EQ(b.lowest_clear(), 63u);
  b.set(63);
  EXPECT_EQ(b.lowest_clear(), 4999u);
  EXPECT_EQ(*PageBitmap::from_bytes(b.to_bytes()), b);
}

TEST(PageBitmapDeathTest, OutOfRangeBitsStop) {
  PageBitmap b(100);
  EXPECT_DEATH(b.get(100), "assertion failed: bit < self\\.len");
  EXPECT_DEATH(b.set(100), "assertion failed: bit < self\\.len");
  EXPECT_DEATH(b.clear(100), "100 must be less than 100");
}

TEST(BuddyAllocatorTest, Example257Pages) {
  BuddyAllocator a(257, 1 << 20);
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_EQ(a.capacity(), 1u << 20);
  EXPECT_EQ(sorted(a.free_blocks()), (Blocks{{0, 8}, {256, 0}}));
  EXPECT_EQ(a.alloc_order(0), 256u);
  a.set_allocated(256, 0);
  EXPECT_EQ(a.alloc_order(0), 0u);
  a.set_allocated(0, 0);
  Blocks expected;
  for (std::uint8_t k = 0; k < 8; ++k) expected.emplace_back(1, k);
  EXPECT_EQ(sorted(a.free_blocks()), expected);
  a.free(0, 0);
  EXPECT_EQ(sorted(a.free_blocks()), (Blocks{{0, 8}}));
  EXPECT_EQ(a.highest_free_order(), 8);
}

TEST(BuddyAllocatorTest, OnePageAndOrdersAboveMax) {
  BuddyAllocator a(1, 1);
  EXPECT_EQ(a.max_order(), 0);
  const BuddyAllocator before = a;
  EXPECT_EQ(a.alloc_order(1), std::nullopt);
  EXPECT_EQ(a, before);  // nothing touched
  EXPECT_EQ(a.alloc_order(0), 0u);
  EXPECT_EQ(a.alloc_order(0), std::nullopt);
  EXPECT_EQ(a.highest_free_order(), std::nullopt);
  EXPECT_EQ(a.trailing_free_pages(), 0u);
}

TEST(BuddyAllocatorTest, AllocationPrefersExactOrderThenSplitsLowest) {
  BuddyAllocator a(64, 64);  // one free block of order 6
  EXPECT_EQ(a.alloc_order(2), 0u);   // split 6 -> 5 -> 4 -> 3 -> 2, lower halves handed out
  EXPECT_EQ(a.alloc_order(2), 1u);   // the free buddy of exactly that order
  EXPECT_EQ(a.alloc_order(3), 1u);
  EXPECT_EQ(a.alloc_order(0), 16u);  // splits the order-4 block at pages 16..31
  EXPECT_EQ(sorted(a.free_blocks()), sorted({{17, 0}, {9, 1}, {5, 2}, {3, 3}, {1, 5}}));
}

TEST(BuddyAllocatorTest, GrowAndShrinkExample) {
  BuddyAllocator a(257, 1 << 20);
  ASSERT_EQ(a.alloc_order(0), 256u);
  a.set_allocated(256, 0);
  const BuddyAllocator before = a;
  a.resize(300);
  EXPECT_EQ(a.len(), 300u);
  EXPECT_EQ(sorted(a.free_blocks()),
            sorted({{0, 8}, {257, 0}, {129, 1}, {65, 2}, {33, 3}, {17, 4}, {36, 3}, {74, 2}}));
  EXPECT_EQ(a.trailing_free_pages(), 300u - 257);
  a.resize(257);
  EXPECT_EQ(a, before);
  EXPECT_EQ(a.trailing_free_pages(), 0u);  // the last page is handed out
}

TEST(BuddyAllocatorTest, GrowthMergesWithFreeBlocksEndingAtTheOldEnd) {
  BuddyAllocator a(256, 1024);
  a.resize(512);
  EXPECT_EQ(a.free_blocks(), (Blocks{{0, 9}}));
  EXPECT_EQ(a.trailing_free_pages(), 512u);
}

TEST(BuddyAllocatorTest, MarkAllocatedSplitsEnclosingFreeBlocks) {
  BuddyAllocator a(16, 16);
  a.mark_allocated(5, 0);
  EXPECT_TRUE(a.is_allocated(5, 0));
  EXPECT_EQ(sorted(a.free_blocks()), sorted({{4, 0}, {3, 1}, {0, 2}, {1, 3}}));
  a.free(5, 0);
  EXPECT_EQ(a.free_blocks(), (Blocks{{0, 4}}));
}

TEST(BuddyAllocatorTest, StoredFormRoundTripsAndMalformedIsCorrupted) {
  BuddyAllocator a(300, 1024);
  a.mark_allocated(7, 1);
  a.mark_allocated(200, 0);
  const auto bytes = a.to_bytes();
  EXPECT_EQ(bytes.size(), BuddyAllocator::stored_len_for(1024));
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(*BuddyAllocator::from_bytes(bytes), a);
  // Truncations, offsets and shapes this code never writes are refused, not read past.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(BuddyAllocator::from_bytes(std::span(bytes).first(cut))) << cut;
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{50}, std::size_t{100}}) {
    auto bad = bytes;
    bad[at] ^= 0x80;
    const auto parsed = BuddyAllocator::from_bytes(bad);
    ASSERT_FALSE(parsed) << at;
    EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(parsed.error().value));
  }
}

// A free block must end at or below the region's length: one past it would be handed out as a block outside the
// region's data pages (beyond the end of the store, or inside the next region's header pages).
TEST(BuddyAllocatorTest, StoredFreeBlockPastTheRegionEndIsCorrupted) {
  struct Case {
    std::uint32_t pages;       // all free when stored
    std::uint32_t stored_len;  // the length written over the stored one
    bool valid;
  };
  // 300 pages are the free blocks 0/8, 8/5, 36/3 and 74/2; 1024 pages the one block 0/10.
  const Case cases[] = {{300, 300, true}, {300, 299, false}, {300, 296, false}, {1024, 300, false}, {1024, 0, false}};
  for (const Case& c : cases) {
    auto bytes = BuddyAllocator(c.pages, 1024).to_bytes();
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(c.stored_len >> (8 * i));
    const auto parsed = BuddyAllocator::from_bytes(bytes);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.pages << " " << c.stored_len;
    if (!parsed) {
      EXPECT_TRUE(std::holds_alternative<StorageError::Corrupted>(parsed.error().value));
    }
  }
}

// Blocks that overlap would be handed out twice, to two trees at once: a stored state whose free blocks overlap
// each other or an allocated block is refused.
TEST(BuddyAllocatorTest, StoredOverlappingBlocksAreCorrupted) {
  const auto refused = [](const BuddyAllocator& a) {
    const auto parsed = BuddyAllocator::from_bytes(a.to_bytes());
    return !parsed && std::holds_alternative<StorageError::Corrupted>(parsed.error().value);
  };
  {
    BuddyAllocator a(16, 16);  // one free block 0/4
    a.set_allocated(0, 4);     // ... recorded as handed out as well
    EXPECT_TRUE(refused(a));
  }
  {
    BuddyAllocator a(16, 16);
    a.set_allocated(3, 1);  // a handed-out block inside the free block 0/4
    EXPECT_TRUE(refused(a));
  }
  {
    BuddyAllocator a(16, 16);
    a.set_allocated(1, 0);
    a.free(1, 0);  // its buddy is not free at order 0, so 1/0 becomes free inside the free block 0/4
    EXPECT_TRUE(refused(a));
  }
  {
    BuddyAllocator a(300, 1024);  // what the allocator itself leaves behind is accepted
    for (std::uint8_t order : {0, 3, 0, 1, 5}) a.set_allocated(*a.alloc_order(order), order);
    a.free(296, 0);          // the first order-0 block handed out
    a.mark_allocated(5, 0);  // recorded inside the free block 0/8, which splits around it
    EXPECT_FALSE(refused(a));
  }
}

TEST(BuddyAllocatorDeathTest, DoubleFreeStops) {
  BuddyAllocator a(16, 16);
  ASSERT_EQ(a.alloc_order(1), 0u);
  a.set_allocated(0, 1);
  a.free(0, 1);
  EXPECT_DEATH(a.free(0, 1), "double free");
  EXPECT_DEATH(a.free(3, 0), "double free");  // never handed out
  EXPECT_DEATH(a.mark_allocated(0, 5), "assertion failed: order <= self\\.max_order");
  EXPECT_DEATH(a.resize(65), "assertion failed: new_size <= self\\.capacity\\(\\)");
}

}  // namespace
}  // namespace velk
