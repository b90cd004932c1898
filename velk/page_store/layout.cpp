/*
 * Turns a wanted amount of data, or the length of an existing file, into a DatabaseLayout, and a
 * layout back into byte offsets. new_store_layout() picks a starting size and passes it to
 * calculate(); from_file_len() works from a length instead and takes the header page count from
 * its caller. Both give a trailing region as many header pages as a full one. Sums run in 64 bits
 * and are narrowed once their range is checked.
 */
#include "velk/page_store/layout.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fatal.h"
#include "velk/page_store/buddy_allocator.h"
#include "velk/page_store/region.h"

namespace velk {
namespace {

std::uint32_t checked_u32(std::uint64_t v) {
  BR_ASSERT(v <= UINT32_MAX, "Layout count did not fit 32 bits.");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

RegionLayout RegionLayout::make(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size) {
  BR_ASSERT(num_pages > 0, "assertion failed: num_pages > 0");
  return RegionLayout{num_pages, header_pages, page_size};
}

std::string to_string(const RegionLayout& l) {
  return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}", l.num_pages,
                     l.header_pages, l.page_size);
}

void assert_layout_eq(const RegionLayout& left, const RegionLayout& right) {
  if (left != right) {
    base::fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", to_string(left),
                            to_string(right)));
  }
}

RegionLayout DatabaseLayout::region_layout(std::uint32_t region) const {
  BR_ASSERT(region < num_regions(), "assertion failed: region < self.num_regions()");
  // Past the full regions the one index left is full_region_count, which passes the assertion only
  // when a trailing region exists, so the dereference has a value.
  return region < full_region_count ? full_region : *trailing_region;
}

std::uint64_t DatabaseLayout::region_base_address(std::uint32_t region) const {
  // Every region before this one is full, so one multiplication finds the start; the added page is
  // the store's header page. The index is not checked here.
  return std::uint64_t{full_region.page_size} + std::uint64_t{region} * full_region.len();
}

std::uint64_t DatabaseLayout::len() const {
  BR_ASSERT(num_regions() > 0, "assertion failed: region < self.num_regions()");
  const std::uint32_t last = num_regions() - 1;
  return region_base_address(last) + region_layout(last).len();
}

DatabaseLayout DatabaseLayout::from_file_len(std::uint64_t file_len, std::uint32_t region_header_pages,
                                             std::uint32_t region_max_data_pages, std::uint32_t page_size) {
  const std::uint64_t p = page_size;
  const std::uint64_t region_bytes = p * (std::uint64_t{region_header_pages} + region_max_data_pages);
  BR_ASSERT(region_bytes > 0 && file_len >= p, "Store file shorter than its header page.");
  const std::uint64_t full = (file_len - p) / region_bytes;
  const std::uint64_t rest = (file_len - p) % region_bytes;
  DatabaseLayout layout{RegionLayout{region_max_data_pages, region_header_pages, page_size}, checked_u32(full),
                        std::nullopt};
  // The extra page keeps the subtraction below from wrapping and leaves at least the one data page
  // make() demands. With 130 header pages, a rest of 140 pages gives 10 data pages.
  if (rest >= p * (std::uint64_t{region_header_pages} + 1)) {
    const std::uint64_t data_pages = (rest - std::uint64_t{region_header_pages} * p) / p;
    BR_ASSERT(data_pages < region_max_data_pages, "assertion failed: data_pages < region_max_data_pages_u32");
    layout.trailing_region =
        RegionLayout::make(static_cast<std::uint32_t>(data_pages), region_header_pages, page_size);
  }
  return layout;
}

DatabaseLayout DatabaseLayout::calculate(std::uint64_t desired, std::uint32_t region_max_data_pages,
                                         std::uint32_t page_size) {
  const std::uint32_t header_pages = region_header_pages_for(page_size, region_max_data_pages);
  const std::uint64_t p = page_size;
  const std::uint64_t full_bytes = std::uint64_t{region_max_data_pages} * p;
  DatabaseLayout layout{RegionLayout{region_max_data_pages, header_pages, page_size}, 0, std::nullopt};
  // Equality counts here: with 4096-byte pages, exactly 4 GiB becomes a trailing region of 1048576
  // pages and no full region. A desired size of 0 rounds to 0 pages and stops in make().
  if (full_bytes >= desired) {
    layout.trailing_region = RegionLayout::make(checked_u32((desired + p - 1) / p), header_pages, page_size);
    return layout;
  }
  layout.full_region_count = checked_u32(desired / full_bytes);
  const std::uint64_t rest = desired % full_bytes;
  if (rest != 0) {
    layout.trailing_region = RegionLayout::make(checked_u32((rest + p - 1) / p),
                                                region_header_pages_for(page_size, region_max_data_pages), page_size);
  }
  return layout;
}

std::uint32_t region_header_pages_for(std::uint32_t page_size, std::uint32_t region_max_data_pages) {
  const std::uint64_t stored = BuddyAllocator::stored_len_for(region_max_data_pages);
  // Rounds up: 529312 stored bytes and the 8-byte prefix fill 129.2 pages of 4096, so 130.
  return checked_u32((std::uint64_t{page_size} + stored + REGION_HEADER_PREFIX - 1) / page_size);
}

std::uint32_t region_max_data_pages_for(std::uint64_t page_size) {
  // A page size of 1 would give 2^32 pages, one more than 32 bits can hold.
  BR_ASSERT(page_size >= 2 && page_size <= UINT32_MAX, "Page size must be at least 2 and fit 32 bits.");
  return static_cast<std::uint32_t>((std::uint64_t{1} << 32) / page_size);
}

DatabaseLayout new_store_layout(std::uint32_t page_size) {
  const std::uint64_t p = page_size;
  const std::uint64_t tracker = RegionTracker::stored_len_for(REGION_TRACKER_CAPACITY);
  // The tracker's size is rounded up to whole pages. At 4096 bytes a page, 1 MiB exceeds 10 pages,
  // and one tracker page on top makes 1052672 bytes, or 257 data pages.
  const std::uint64_t desired = std::max<std::uint64_t>(10 * p, 1048576) + (tracker + p - 1) / p * p;
  return DatabaseLayout::calculate(desired, region_max_data_pages_for(page_size), page_size);
}

}  // namespace velk
