/*
 * Keeps a hint of which regions may still have free blocks in step with the region allocators. One
 * bitmap per order holds a bit for each region, clear when a block of that order may be free
 * there. Adding or lengthening regions clears bits, and dropping regions sets them again. The
 * bitmaps share one capacity, so order 0 answers for all of them.
 */
#include "velk/page_store/region.h"

#include <fmt/format.h>

#include "base/fatal.h"
#include "velk/page_store/bytes.h"

namespace velk {
namespace {
constexpr std::uint32_t kOrders = MAX_PAGE_ORDER + 1;
}

RegionTracker::RegionTracker() : order_trackers_(kOrders, PageBitmap(REGION_TRACKER_CAPACITY)) {}

// The order indexes the vector unchecked, so it must not exceed MAX_PAGE_ORDER.
std::optional<std::uint32_t> RegionTracker::find_region(std::uint8_t order) const {
  return order_trackers_[order].lowest_clear();
}

// A free block can be split into blocks of every lower order, so those bits are cleared with its
// own.
void RegionTracker::mark_free_up_to(std::uint32_t region, std::uint8_t order) {
  for (int k = 0; k <= order; ++k) order_trackers_[k].clear(region);
}

// Without a free block of this order there is none of a higher one, which could be split; lower
// orders may still be free.
void RegionTracker::mark_full_from(std::uint32_t region, std::uint8_t order) {
  for (std::uint32_t k = order; k < kOrders; ++k) order_trackers_[k].set(region);
}

void RegionTracker::grow() {
  // Worked out before the loop, whose first pass replaces the order 0 bitmap read here. 1000
  // regions take 16 words, giving 128 * 16 = 2048.
  const auto new_capacity = static_cast<std::uint32_t>(128 * order_trackers_[0].leaf().word_count());
  for (PageBitmap& tracker : order_trackers_) {
    PageBitmap grown(new_capacity);
    for (std::uint32_t r = 0; r < tracker.len(); ++r) {
      if (!tracker.get(r)) grown.clear(r);
    }
    tracker = std::move(grown);
  }
}

std::size_t RegionTracker::stored_len_for(std::uint32_t capacity) {
  return 8 + kOrders * PageBitmap::stored_len_for(capacity);
}

std::vector<std::uint8_t> RegionTracker::to_bytes() const {
  std::vector<std::uint8_t> out(8, 0);
  store_u32(out, 0, kOrders);
  store_u32(out, 4, static_cast<std::uint32_t>(order_trackers_[0].stored_len()));
  out.reserve(stored_len_for(capacity()));
  for (const PageBitmap& tracker : order_trackers_) tracker.write_to(out);
  return out;
}

base::Result<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto bad = [] { return StorageError::corrupted("Malformed region tracker"); };
  if (bytes.size() < 8) return base::Err(bad());
  const std::uint32_t orders = load_u32(bytes, 0);
  const std::uint64_t slot = load_u32(bytes, 4);
  // The slot length is 64 bits wide, so the product cannot wrap. Bytes after the last bitmap are
  // accepted.
  if (orders != kOrders || slot == 0 || 8 + orders * slot > bytes.size()) return base::Err(bad());
  RegionTracker tracker;
  for (std::uint32_t k = 0; k < orders; ++k) {
    tracker.order_trackers_[k] = BR_TRY(PageBitmap::from_bytes(bytes.subspan(8 + k * slot, slot)));
    // capacity() reads order 0 alone, so a shorter bitmap of another order could be indexed past
    // its end.
    if (tracker.order_trackers_[k].len() != tracker.order_trackers_[0].len()) return base::Err(bad());
  }
  return tracker;
}

AllocatorState AllocatorState::make(const DatabaseLayout& layout) {
  AllocatorState state;
  const std::uint32_t max_pages = layout.full_region.num_pages;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    BuddyAllocator allocator(layout.region_layout(r).num_pages, max_pages);
    // Marked up to max_order even when the region is too small for it: the first failing allocation corrects it.
    if (r >= state.tracker.capacity()) state.tracker.grow();
    state.tracker.mark_free_up_to(r, allocator.max_order());
    state.regions.push_back(std::move(allocator));
  }
  return state;
}

void AllocatorState::resize_to(const DatabaseLayout& new_layout) {
  const std::uint32_t n_new = new_layout.num_regions();
  const auto n_old = static_cast<std::uint32_t>(regions.size());
  const auto pages = [&](std::uint32_t r) { return new_layout.region_layout(r).num_pages; };
  // With an equal count the last region decides: 100 pages becoming 600 is growth, while 600
  // becoming 100 shrinks.
  const bool growing = n_new > n_old || (n_new == n_old && n_new > 0 && pages(n_new - 1) >= regions.back().len());
  if (growing) {
    if (n_new == n_old && pages(n_new - 1) == regions.back().len()) return;
    for (std::uint32_t r = 0; r < n_new; ++r) {
      if (r < n_old) {
        BuddyAllocator& allocator = regions[r];
        BR_ASSERT(pages(r) >= allocator.len(), "assertion failed: new_region.num_pages() >= allocator.len()");
        if (pages(r) != allocator.len()) {
          allocator.resize(pages(r));
          const auto highest = allocator.highest_free_order();
          BR_ASSERT(highest.has_value(), "A grown region had no free block.");
          tracker.mark_free_up_to(r, *highest);
        }
      } else {
        BuddyAllocator allocator(pages(r), new_layout.full_region.num_pages);
        // Marks only what is really free: 10 pages split into blocks of 8 and 2, so the highest
        // order is 3.
        const auto highest = allocator.highest_free_order();
        BR_ASSERT(highest.has_value(), "A new region had no free block.");
        if (r >= tracker.capacity()) tracker.grow();
        tracker.mark_free_up_to(r, *highest);
        regions.push_back(std::move(allocator));
      }
    }
    return;
  }
  // Left clear, these bits would let find_region name a region without an allocator.
  for (std::uint32_t r = n_new; r < n_old; ++r) tracker.mark_full_from(r, 0);
  regions.erase(regions.begin() + n_new, regions.end());
  // After the erase, back() is the new last region; its tracker bits stay as a hint.
  if (n_new > 0 && pages(n_new - 1) < regions.back().len()) regions.back().resize(pages(n_new - 1));
}

}  // namespace velk
