#pragma once
// The free space of one region: blocks of 2^order pages, each aligned to its own size. Block p of order k covers
// pages p*2^k .. p*2^k + 2^k - 1; its buddy is block p^1, and the two together form block p/2 of order k+1.
//
// Per order k: a PageBitmap `free` (leaf bit p clear = block p is free and not part of a larger free block) and a
// FlatBitmap `allocated` (bit p set = block p was handed out as one unit). Nothing here locks: the page manager
// reaches every allocator under its state lock.
//
// Stored form (little-endian), m = max_order:
//   0 u8 m, 1 three zero bytes, 4 u32 len, 8 (m+1) u32 end offsets of the free bitmaps, then (m+1) u32 end offsets
//   of the allocated bitmaps, then the free bitmaps of orders 0..m and the allocated bitmaps of orders 0..m.
// Its length depends only on the capacity.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "velk/page_store/bitmap.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/types.h"

namespace velk {

class BuddyAllocator {
 public:
  // A region of `num_pages` pages, all free, that can grow to `capacity` pages without new bitmaps.
  BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity);

  // The lowest free block of the order (splitting the lowest block of the smallest larger order when needed), or
  // none when the region has no room or the order is above max_order. Takes the block out of the free bitmaps only:
  // the caller records it with set_allocated.
  std::optional<std::uint32_t> alloc_order(std::uint8_t order);
  void set_allocated(std::uint32_t page, std::uint8_t order);
  // Returns a block handed out as one unit. Freeing a block that is not allocated (twice, or under another order)
  // stops the program: it would corrupt the free bitmaps and later hand out overlapping blocks.
  void free(std::uint32_t page, std::uint8_t order);
  // Records a given block as allocated (rebuilding the state from the trees).
  void mark_allocated(std::uint32_t page, std::uint8_t order);
  bool is_allocated(std::uint32_t page, std::uint8_t order) const;
  // Whether the block is free as a whole at exactly this order.
  bool is_free(std::uint32_t page, std::uint8_t order) const;
  // Whether the block lies inside the region and within a free block of its order or a larger one, so that
  // mark_allocated may record it.
  bool is_available(std::uint32_t page, std::uint8_t order) const;
  // Grows or shrinks the region; shrinking only over free pages.
  void resize(std::uint32_t new_size);
  // The highest order with a free block; none when no page is free.
  std::optional<std::uint8_t> highest_free_order() const;
  // Free pages in the run that ends the region.
  std::uint32_t trailing_free_pages() const;
  // Every free block as (page index at its order, order), lowest order first.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> free_blocks() const;
  std::uint64_t free_pages() const;
  // The pages of every block handed out and not yet freed (kept with each change, counted anew when loaded).
  std::uint32_t allocated_pages() const { return allocated_pages_; }

  std::uint32_t len() const { return len_; }
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(64 * free_[0].leaf().word_count()); }
  std::uint8_t max_order() const { return max_order_; }

  static std::size_t stored_len_for(std::uint32_t capacity);
  std::vector<std::uint8_t> to_bytes() const;
  // Corrupted for anything this code would not have written (bad offsets, shapes or sizes); never reads outside
  // `bytes`.
  static base::Result<BuddyAllocator, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator() = default;
  void take_block(std::uint32_t page, std::uint8_t order);
  void merge_free(std::uint32_t page, std::uint8_t order);

  std::vector<FlatBitmap> allocated_;
  std::vector<PageBitmap> free_;
  std::uint32_t len_ = 0;
  std::uint8_t max_order_ = 0;
  std::uint32_t allocated_pages_ = 0;
};

}  // namespace velk
