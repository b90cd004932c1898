/*
 * Hands out runs of pages from one growable GPU buffer. A bitmap holds one bit per page, set while
 * the page is in use, and a cursor remembers where the last run ended so that the next search
 * starts there. An allocation first reserves pages in the bitmap, then brings the GPU buffer to
 * the size the bitmap settled on, and last writes the bytes. Bitmap and buffer must agree on the
 * size, so both grow within the same call.
 */
#include "game/hal/gpu/dynamic_buffer.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/log.h"

namespace hal::gpu {

std::string display(const BufferFull& error) {
  return fmt::format("The dynamic buffer cannot grow to {} bytes; the device allows {}.", error.requested_bytes,
                     error.limit_bytes);
}

std::uint32_t next_dynamic_buffer_id() {
  static std::atomic<std::uint32_t> counter{1};
  // Relaxed order is enough, since the ids need only be unique. They start at 1, so a default
  // handle, whose id is 0, matches no buffer numbered here.
  const std::uint32_t id = counter.fetch_add(1, std::memory_order_relaxed);
  BR_ASSERT(id != 0, "Dynamic buffer ID overflow.");
  return id;
}

// ---- page allocator ----

PageAllocator::PageAllocator(std::uint32_t id, std::uint64_t pages, std::uint64_t size_limit)
    : id_(id), size_limit_(std::min(size_limit, kDynamicBufferMaxBytes)) {
  resize_map(pages);
}

void PageAllocator::resize_map(std::uint64_t pages) {
  page_count_ = pages;
  // Rounds up to whole words: 65 pages take 2. Growth relies on added pages being clear, including
  // those that share the old last word.
  words_.resize((pages + 63) / 64, 0);
}

std::uint64_t PageAllocator::find(std::uint64_t from, std::uint64_t end, bool set) const {
  while (from < end) {
    const std::uint64_t word = set ? words_[from / 64] : ~words_[from / 64];
    // Drops the pages below from: page 70 lies in word 1, and the mask clears that word's low 6
    // bits.
    const std::uint64_t masked = word & (~std::uint64_t{0} << (from % 64));
    // The last word may have spare bits past the page count, which look like clear pages; the cap
    // at end keeps them out of the result.
    if (masked != 0) return std::min(end, from / 64 * 64 + std::countr_zero(masked));
    from = from / 64 * 64 + 64;
  }
  return end;
}

// Next fit in [from, end): the first run of n clear pages.
std::optional<std::uint64_t> PageAllocator::search(std::uint64_t from, std::uint64_t end, std::uint64_t n) const {
  std::uint64_t start = from;
  while (true) {
    start = find(start, end, false);
    if (start + n > end) return std::nullopt;
    const std::uint64_t blocked = find(start, start + n, true);
    if (blocked == start + n) return start;
    // Any run starting at or before the blocked page would contain it, so the search resumes there
    // and the next find steps over it.
    start = blocked;
  }
}

void PageAllocator::mark(std::uint64_t first, std::uint64_t n, bool set) {
  for (std::uint64_t page = first; page < first + n; ++page) {
    const std::uint64_t bit = std::uint64_t{1} << (page % 64);
    if (set)
      words_[page / 64] |= bit;
    else
      words_[page / 64] &= ~bit;
  }
}

base::Result<PageAllocator::Placement, BufferFull> PageAllocator::reserve(std::uint64_t bytes) {
  const std::uint64_t page = kDynamicBufferPageSize;
  const std::uint64_t n = (bytes + page - 1) / page;
  const std::uint64_t cursor_at_start = cursor_;
  std::optional<std::uint64_t> first = search(cursor_, page_count_, n);
  // The first pass ran from the cursor to the end; this one covers the pages before it.
  if (!first) first = search(0, std::min(cursor_at_start, page_count_), n);
  if (first) {
    mark(*first, n, true);
    cursor_ = *first + n;
    return Placement{*first, n, std::nullopt};
  }

  const std::uint64_t p = page_count_;
  const std::uint64_t needed = page * (p + n);
  if (needed > size_limit_) return base::Err(BufferFull{needed, size_limit_});
  logging::debug("hal::gpu", "Dynamic buffer of size {} filled; resizing to {} to accomodate {} pages.", p, needed, n);
  const std::uint64_t current = page * p;
  // At least doubles the buffer: with 4 full pages and 1 wanted, needed is 40960 but the minimum
  // becomes 65536, if the limit allows. needed already passed the limit check, so the clamp cannot
  // cut below it.
  const std::uint64_t minimum = std::min(std::max(needed, current * 2), size_limit_);
  const std::uint64_t grown = grown_size(current, minimum, size_limit_);
  resize_map(grown / page);
  mark(p, n, true);
  cursor_ = p + n;
  return Placement{p, n, grown};
}

void PageAllocator::free(const DynamicBufferHandle& handle) {
  BR_ASSERT(handle.id == id_, "Attempted to free handle that belonged to separate allocation.");
  if (handle.pages == 0) return;
  const std::uint64_t first = handle.offset / kDynamicBufferPageSize;
  BR_ASSERT(handle.offset % kDynamicBufferPageSize == 0 && first + handle.pages <= page_count_,
            "Freed pages lie outside the dynamic buffer.");
  mark(first, handle.pages, false);
}

// ---- dynamic buffer ----

std::uint64_t dynamic_buffer_initial_size(const Limits& limits, std::uint32_t usage, std::uint64_t cap) {
  const std::uint64_t m = std::min(buffer_size_limit(limits, usage | kUsageStorage), cap);
  // bit_floor(100000) is 65536, and bit_floor(0) is 0, which the one-page floor turns into 8192.
  return std::max<std::uint64_t>(std::bit_floor(m), kDynamicBufferPageSize);
}

// buffer_ is declared before pages_, so its real size can set the page count. The limit is raised
// to that size if need be: a size_limit of 4096 still gives one 8192-byte page.
DynamicBuffer::DynamicBuffer(Device& device, std::uint32_t usage, std::uint64_t initial_cap,
                             std::uint64_t size_limit)
    : buffer_(device, dynamic_buffer_initial_size(device.limits(), usage, std::min(initial_cap, size_limit)), usage),
      pages_(next_dynamic_buffer_id(), buffer_.size() / kDynamicBufferPageSize,
             std::max(buffer_.size(), std::min(size_limit, buffer_size_limit(device.limits(), buffer_.usage())))) {}

base::Result<DynamicBufferHandle, BufferFull> DynamicBuffer::allocate(Device& device, const Queue& queue,
                                                                      std::span<const std::byte> bytes) {
  if (bytes.empty()) return DynamicBufferHandle{id(), 0, 0};
  const PageAllocator::Placement placement = BR_TRY(pages_.reserve(bytes.size()));
  const std::uint64_t offset = placement.first_page * kDynamicBufferPageSize;
  // Without growth this asks only for the end of the bytes, which lies inside the current buffer.
  // It must come before the write, which needs the grown buffer.
  const bool fits = buffer_.grow(device, queue, placement.grown_bytes.value_or(offset + bytes.size()));
  BR_ASSERT(fits, "Dynamic buffer pages and buffer size disagree.");
  queue.write_buffer(buffer_.buffer(), offset, bytes);
  return DynamicBufferHandle{id(), static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(placement.pages)};
}

}  // namespace hal::gpu
