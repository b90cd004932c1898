#pragma once
// The free-space state of a whole store: one BuddyAllocator per region and the RegionTracker, a per-order hint of
// which regions may still hold a free block of that order.
//
// Stored forms (little-endian):
//   region header (start of each region's header pages): u8 version 1, 3 bytes never written, u32 length L of the
//     stored allocator, then the stored BuddyAllocator;
//   tracker page: u32 number of orders (21), u32 length S of one stored order bitmap, then the stored PageBitmap of
//     each order, order 0 first, S bytes each.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "velk/page_store/bitmap.h"
#include "velk/page_store/buddy_allocator.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/layout.h"

namespace velk {

inline constexpr std::uint32_t REGION_TRACKER_CAPACITY = 1000;
inline constexpr std::uint8_t REGION_HEADER_VERSION = 1;
// Bytes of a region header before the stored allocator.
inline constexpr std::size_t REGION_HEADER_PREFIX = 8;

// A hint, not an index: a clear bit may be stale (the allocation then fails in that region and sets the bits), and
// so may a set bit (freeing clears only the orders up to the freed block's).
class RegionTracker {
 public:
  RegionTracker();  // REGION_TRACKER_CAPACITY regions, none with free space

  std::optional<std::uint32_t> find_region(std::uint8_t order) const;
  void mark_free_up_to(std::uint32_t region, std::uint8_t order);
  void mark_full_from(std::uint32_t region, std::uint8_t order);
  // Doubles the capacity (taken up to whole words), keeping every clear bit.
  void grow();
  std::uint32_t capacity() const { return order_trackers_[0].len(); }
  bool may_hold(std::uint32_t region, std::uint8_t order) const { return !order_trackers_[order].get(region); }

  std::vector<std::uint8_t> to_bytes() const;
  static std::size_t stored_len_for(std::uint32_t capacity);
  static base::Result<RegionTracker, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  std::vector<PageBitmap> order_trackers_;  // orders 0..MAX_PAGE_ORDER
};

struct AllocatorState {
  RegionTracker tracker;
  std::vector<BuddyAllocator> regions;  // region r's allocator at r; all with a full region's capacity

  // Every data page of the layout free.
  static AllocatorState make(const DatabaseLayout& layout);
  // Adapts to a layout with more or fewer pages.
  void resize_to(const DatabaseLayout& new_layout);
  friend bool operator==(const AllocatorState&, const AllocatorState&) = default;
};

}  // namespace velk
