/*
 * Hands out and takes back blocks of pages, keeping for each order one bitmap of free blocks and
 * one of blocks handed out as units. Allocation climbs the orders until it meets a free block and
 * splits it on the way down; freeing and growing merge buddies upwards; shrinking and recording a
 * given block carve it out of the free block around it. The two kinds of bitmap change separately,
 * so a block from alloc_order must go through set_allocated before free() accepts it. Loading a
 * stored state checks the bitmaps against each other, because the other methods rely on them
 * without checking again.
 */
#include "velk/page_store/buddy_allocator.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "velk/page_store/bytes.h"

namespace velk {
namespace {

// The largest order whose block fits the capacity: 1000 has bit width 10, giving order 9 (512
// pages), unless MAX_PAGE_ORDER is lower. It fixes the number of bitmaps, so the constructor,
// stored_len_for and from_bytes have to agree on it.
std::uint8_t max_order_for(std::uint32_t capacity) {
  return static_cast<std::uint8_t>(std::min<int>(std::bit_width(capacity) - 1, MAX_PAGE_ORDER));
}

void assert_eq(std::uint64_t left, std::uint64_t right) {
  if (left != right) base::fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

// The alignment order of a page position: its number of trailing zero bits.
int alignment_order(std::uint32_t position) { return std::countr_zero(position); }

StorageError bad(std::string_view what) {
  return StorageError::corrupted(fmt::format("Malformed region allocator state: {}", what));
}

}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity) {
  BR_ASSERT(capacity > 0, "assertion failed: capacity > 0");
  BR_ASSERT(num_pages <= capacity, "assertion failed: num_pages <= capacity");
  max_order_ = max_order_for(capacity);
  // Order k gets capacity >> k bits; a tail too short for a whole block of that order has no bit
  // there.
  for (int k = 0; k <= max_order_; ++k) {
    free_.emplace_back(capacity >> k);
    allocated_.emplace_back(capacity >> k, false);
  }
  std::uint64_t position = 0;
  // Placing the largest blocks first keeps each one aligned, since the position is then a sum of
  // blocks at least as large. With max_order 20, 257 pages become block 0 of order 8 and block 256
  // of order 0.
  for (int k = max_order_; k >= 0; --k) {
    while (position + (std::uint64_t{1} << k) <= num_pages) {
      free_[k].clear(static_cast<std::uint32_t>(position >> k));
      position += std::uint64_t{1} << k;
    }
  }
  assert_eq(position, num_pages);
  len_ = num_pages;
}

// When this order has nothing free, a block of the next order is split: its lower half is returned
// and its upper half becomes free here. If block 0 of order 8 is the only free one, a request for
// order 0 returns page 0 and leaves block 1 free at each of the orders 0 to 7. A failed request
// changes no bit, because the recursion gives up before the first split.
std::optional<std::uint32_t> BuddyAllocator::alloc_order(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto page = free_[order].lowest_clear()) {
    free_[order].set(*page);
    return page;
  }
  auto upper = alloc_order(static_cast<std::uint8_t>(order + 1));
  if (!upper) return std::nullopt;
  free_[order].clear(2 * *upper + 1);
  return 2 * *upper;
}

void BuddyAllocator::set_allocated(std::uint32_t page, std::uint8_t order) {
  BR_ASSERT(order <= max_order_, "assertion failed: order <= self.max_order");
  BR_ASSERT(page < allocated_[order].len(), "assertion failed: bit < self.len");
  // A repeated call must not count the block's pages a second time.
  if (allocated_[order].get(page)) return;
  allocated_[order].set(page);
  allocated_pages_ += std::uint32_t{1} << order;
}

// An order or index out of range gives false instead of stopping, so free() can report such a
// block with its own message.
bool BuddyAllocator::is_allocated(std::uint32_t page, std::uint8_t order) const {
  return order <= max_order_ && page < allocated_[order].len() && allocated_[order].get(page);
}

// A clear bit means free. An index past the bitmap counts as not free, which merge_free needs when
// a block's buddy would lie beyond the capacity.
bool BuddyAllocator::is_free(std::uint32_t page, std::uint8_t order) const {
  return order <= max_order_ && page < free_[order].len() && !free_[order].get(page);
}

bool BuddyAllocator::is_available(std::uint32_t page, std::uint8_t order) const {
  // The end is computed in 64 bits so that a large index cannot wrap. With len 300, block 37 of
  // order 3 would end at page 304 and is refused, while block 36 ends at 296 and goes on to the
  // lookup.
  if (order > max_order_ || ((std::uint64_t{page} + 1) << order) > len_) return false;
  for (std::uint8_t o = order; o <= max_order_; ++o) {
    if (is_free(page >> (o - order), o)) return true;
  }
  return false;
}

void BuddyAllocator::free(std::uint32_t page, std::uint8_t order) {
  if (!is_allocated(page, order)) {
    base::fatal(fmt::format("Freed a block that is not allocated (page {} of order {}): double free.", page, order));
  }
  allocated_[order].clear(page);
  allocated_pages_ -= std::uint32_t{1} << order;
  merge_free(page, order);
}

// Joins the block with its buddy while that is free at the same order: the buddy's bit is set
// again and the pair continues as block page / 2 one order up. Just the final block's bit is
// cleared, so no page is listed as free at two orders.
void BuddyAllocator::merge_free(std::uint32_t page, std::uint8_t order) {
  while (order < max_order_) {
    const std::uint32_t buddy = page ^ 1;
    if (!is_free(buddy, order)) {
      free_[order].clear(page);
      return;
    }
    free_[order].set(buddy);
    page /= 2;
    ++order;
  }
  // Nothing lies above the top order, so two free buddies stay separate there.
  free_[max_order_].clear(page);
}

// Climbs to the free block that encloses this one, takes it, and on the way back frees the sibling
// at each order. Taking page 5 from a free block of 16 pages climbs through blocks 2, 1 and 0 to
// order 4, then frees block 1 of order 3, 0 of order 2, 3 of order 1 and 4 of order 0. If no
// enclosing block is free, the climb ends in a failed assertion.
void BuddyAllocator::take_block(std::uint32_t page, std::uint8_t order) {
  BR_ASSERT(order <= max_order_, "Block to record is neither free nor inside a free block.");
  if (!free_[order].get(page)) {
    free_[order].set(page);
    return;
  }
  take_block(page / 2, static_cast<std::uint8_t>(order + 1));
  free_[order].clear(page ^ 1);
}

void BuddyAllocator::mark_allocated(std::uint32_t page, std::uint8_t order) {
  set_allocated(page, order);
  take_block(page, order);
}

void BuddyAllocator::resize(std::uint32_t new_size) {
  BR_ASSERT(new_size <= capacity(), "assertion failed: new_size <= self.capacity()");
  const std::uint32_t old = len_;
  std::uint64_t position;
  if (old < new_size) {
    position = old;
    // Steps up through ever larger blocks while the position's alignment limits their size.
    // Growing from 257 to 300 adds blocks of 1, 2, 4, 8 and 16 pages up to page 288, where a block
    // of 32 would pass the end. Position 0 has 32 trailing zeros, so it skips this loop.
    for (int f; (f = alignment_order(static_cast<std::uint32_t>(position))) < max_order_ &&
                position + (std::uint64_t{1} << f) <= new_size;) {
      merge_free(static_cast<std::uint32_t>(position >> f), static_cast<std::uint8_t>(f));
      position += std::uint64_t{1} << f;
    }
    // Fills the rest with falling sizes: from 288 to 300 that is a block of 8 and one of 4. Going
    // through merge_free lets new pages join free blocks that end at the old length.
    for (int k = max_order_; k >= 0; --k) {
      while (position + (std::uint64_t{1} << k) <= new_size) {
        merge_free(static_cast<std::uint32_t>(position >> k), static_cast<std::uint8_t>(k));
        position += std::uint64_t{1} << k;
      }
    }
    assert_eq(position, new_size);
  } else {
    // Shrinking cuts the dropped range into the same kind of aligned blocks and takes them from
    // the free bitmaps without recording them as allocated. A page still in use there stops the
    // program in take_block. Equal sizes also come here and change nothing.
    position = new_size;
    for (int f; position < old && (f = alignment_order(static_cast<std::uint32_t>(position))) < max_order_ &&
                position + (std::uint64_t{1} << f) <= old;) {
      take_block(static_cast<std::uint32_t>(position >> f), static_cast<std::uint8_t>(f));
      position += std::uint64_t{1} << f;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (position + (std::uint64_t{1} << k) <= old) {
        take_block(static_cast<std::uint32_t>(position >> k), static_cast<std::uint8_t>(k));
        position += std::uint64_t{1} << k;
      }
    }
    assert_eq(position, old);
  }
  len_ = new_size;
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_[k].any_clear()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

std::uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  std::uint32_t count = 0;
  // n is the last page not yet counted. Free blocks do not overlap and end within the region, so
  // the one that covers n also ends at n, and subtracting its size lands on the page before it.
  std::uint32_t n = len_ - 1;
  while (true) {
    std::optional<int> found;
    for (int i = 0; i <= max_order_; ++i) {
      if (is_free(n >> i, static_cast<std::uint8_t>(i))) {
        found = i;
        break;
      }
    }
    if (!found) break;
    const std::uint32_t size = std::uint32_t{1} << *found;
    count += size;
    // The block began at page 0, and subtracting its size would wrap below zero.
    if (n < size) break;
    n -= size;
  }
  return count;
}

std::vector<std::pair<std::uint32_t, std::uint8_t>> BuddyAllocator::free_blocks() const {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
  for (int k = 0; k <= max_order_; ++k) {
    const FlatBitmap& leaf = free_[k].leaf();
    for (std::size_t w = 0; w < leaf.word_count(); ++w) {
      std::uint64_t clear = ~leaf.word(w);
      while (clear != 0) {
        const auto bit = static_cast<std::uint32_t>(w * 64 + std::countr_zero(clear));
        clear &= clear - 1;
        // Bits past the length in the last word belong to no block.
        if (bit < leaf.len()) out.emplace_back(bit, static_cast<std::uint8_t>(k));
      }
    }
  }
  return out;
}

std::uint64_t BuddyAllocator::free_pages() const {
  std::uint64_t total = 0;
  for (const auto& [page, order] : free_blocks()) total += std::uint64_t{1} << order;
  return total;
}

std::size_t BuddyAllocator::stored_len_for(std::uint32_t capacity) {
  const int m = max_order_for(capacity);
  // Eight bytes of header, then two u32 offsets per order; to_bytes must keep to the same layout.
  std::size_t total = 8 + 8 * static_cast<std::size_t>(m + 1);
  for (int k = 0; k <= m; ++k) {
    total += PageBitmap::stored_len_for(capacity >> k) + FlatBitmap::stored_len_for(capacity >> k);
  }
  return total;
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
  std::vector<std::uint8_t> out(8 + 8 * std::size_t{max_order_ + 1u}, 0);
  out[0] = max_order_;
  store_u32(out, 4, len_);
  const std::size_t orders = max_order_ + 1u;
  for (std::size_t k = 0; k < orders; ++k) {
    free_[k].write_to(out);
    // An end offset is known once its bitmap is written, so the table is reserved first and filled
    // in here.
    store_u32(out, 8 + 4 * k, static_cast<std::uint32_t>(out.size()));
  }
  for (std::size_t k = 0; k < orders; ++k) {
    allocated_[k].write_to(out);
    store_u32(out, 8 + 4 * (orders + k), static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

base::Result<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return base::Err(bad("too short"));
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = load_u32(bytes, 4);
  if (a.max_order_ > MAX_PAGE_ORDER) return base::Err(bad("order"));
  const std::size_t orders = a.max_order_ + 1u;
  std::size_t start = 8 + 8 * orders;
  if (bytes.size() < start) return base::Err(bad("too short"));
  for (std::size_t i = 0; i < 2 * orders; ++i) {
    const std::size_t end = load_u32(bytes, 8 + 4 * i);
    // Each part starts where the previous one ended, so an offset that runs backwards or past the
    // input is refused before the slice is taken.
    if (end < start || end > bytes.size()) return base::Err(bad("offsets"));
    const auto part = bytes.subspan(start, end - start);
    if (i < orders) {
      a.free_.push_back(BR_TRY(PageBitmap::from_bytes(part)));
    } else {
      a.allocated_.push_back(BR_TRY(FlatBitmap::from_bytes(part)));
    }
    start = end;
  }
  if (start != bytes.size()) return base::Err(bad("length"));
  // The capacity is not stored as a number; the order-0 bitmap supplies it and the other shapes
  // must follow from it.
  const std::uint32_t capacity = a.free_[0].len();
  if (a.max_order_ != max_order_for(capacity) || a.len_ > capacity) return base::Err(bad("size"));
  for (std::size_t k = 0; k < orders; ++k) {
    if (a.free_[k].len() != capacity >> k || a.allocated_[k].len() != capacity >> k) return base::Err(bad("size"));
  }
  // Every free block lies below len: block p of order k ends at page (p + 1) << k, so the leaf bits from len >> k on
  // must all be set. Otherwise a block outside the region's data pages would be handed out.
  for (std::size_t k = 0; k < orders; ++k) {
    const FlatBitmap& leaf = a.free_[k].leaf();
    // With len 300 and order 3 this is 37: block 36 ends at page 296 and may be free, block 37 may
    // not.
    const std::uint32_t first = a.len_ >> k;
    for (std::size_t w = first / 64; w < leaf.word_count(); ++w) {
      const std::uint64_t must_be_set = w == first / 64 ? ~std::uint64_t{0} << (first % 64) : ~std::uint64_t{0};
      if ((leaf.word(w) & must_be_set) != must_be_set) return base::Err(bad("free block past the region's end"));
    }
  }
  // No two blocks overlap: neither a free block nor a handed-out one may lie inside (or be) a free block of its
  // own or a higher order, else the same pages would be handed out twice.
  const auto inside_free = [&a](std::uint32_t page, std::size_t order, std::size_t from) {
    for (std::size_t j = from; j < a.free_.size(); ++j) {
      if (a.is_free(page >> (j - order), static_cast<std::uint8_t>(j))) return true;
    }
    return false;
  };
  for (std::size_t k = 0; k < orders; ++k) {
    const FlatBitmap& free_leaf = a.free_[k].leaf();
    const FlatBitmap& allocated = a.allocated_[k];
    for (std::size_t w = 0; w < free_leaf.word_count(); ++w) {
      for (std::uint64_t bits = ~free_leaf.word(w); bits != 0; bits &= bits - 1) {
        const auto page = static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits));
        // The search starts one order up, as the block would otherwise find itself; handed-out
        // blocks below start at their own order.
        if (page < free_leaf.len() && (allocated.get(page) || inside_free(page, k, k + 1))) {
          return base::Err(bad("overlapping blocks"));
        }
      }
      for (std::uint64_t bits = allocated.word(w); bits != 0; bits &= bits - 1) {
        const auto page = static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits));
        if (page < allocated.len() && inside_free(page, k, k)) return base::Err(bad("overlapping blocks"));
      }
    }
  }
  std::uint64_t allocated_pages = 0;
  for (std::size_t k = 0; k < orders; ++k) {
    const FlatBitmap& allocated = a.allocated_[k];
    for (std::size_t w = 0; w < allocated.word_count(); ++w) {
      // Bits past the bitmap's length in its last word are never addressed.
      const std::uint32_t valid = std::min<std::uint32_t>(64, allocated.len() - static_cast<std::uint32_t>(w * 64));
      // A full word is handled apart because shifting a 64-bit value by 64 is undefined. With 1000
      // bits, the last word has 40 valid ones.
      const std::uint64_t mask = valid == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << valid) - 1;
      allocated_pages += static_cast<std::uint64_t>(std::popcount(allocated.word(w) & mask)) << k;
    }
  }
  a.allocated_pages_ = static_cast<std::uint32_t>(allocated_pages);
  return a;
}

}  // namespace velk
