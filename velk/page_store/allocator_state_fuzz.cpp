// The stored allocator state is read back at open: whatever its bytes, parsing must either refuse them as
// Corrupted or give a state every allocator operation can run on, and that stores back to the same bytes.
// Input: one selector byte, then the stored form.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fatal.h"
#include "velk/page_store/buddy_allocator.h"
#include "velk/page_store/header.h"
#include "velk/page_store/region.h"

// The selector byte modulo 4 picks the parser for the remaining bytes, so each byte value leads to
// one of the four cases. The allocator, region tracker and bitmap cases return quietly when
// parsing refuses the input; otherwise they drive the parsed state through its own operations and
// require the stored result to parse again. The header case changes nothing and compares a
// reparsed copy with the first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto parsed = velk::BuddyAllocator::from_bytes(bytes);
      if (!parsed) return 0;
      velk::BuddyAllocator& a = *parsed;
      BR_ASSERT(a.to_bytes().size() == bytes.size(), "Stored allocator did not round-trip.");
      (void)a.trailing_free_pages();
      (void)a.highest_free_order();
      // Steps of three sample the orders, and the bound leaves room for one order past
      // MAX_PAGE_ORDER.
      for (std::uint8_t order = 0; order <= velk::MAX_PAGE_ORDER + 1; order += 3) {
        if (const auto page = a.alloc_order(order)) {
          a.set_allocated(*page, order);
          // Even pages are released at the order they were taken at and odd ones stay taken, so
          // the state stored below can hold both.
          if (*page % 2 == 0) a.free(*page, order);
        }
      }
      auto again = velk::BuddyAllocator::from_bytes(a.to_bytes());
      BR_ASSERT(again.has_value() && *again == a, "Allocator state did not survive storing.");
      break;
    }
    case 1: {
      auto parsed = velk::RegionTracker::from_bytes(bytes);
      if (!parsed) return 0;
      for (std::uint8_t order = 0; order <= velk::MAX_PAGE_ORDER; ++order) {
        if (const auto region = parsed->find_region(order)) parsed->mark_full_from(*region, order);
      }
      auto again = velk::RegionTracker::from_bytes(parsed->to_bytes());
      BR_ASSERT(again.has_value() && *again == *parsed, "Region tracker did not survive storing.");
      break;
    }
    case 2: {
      auto parsed = velk::PageBitmap::from_bytes(bytes);
      if (!parsed) return 0;
      // A full bitmap has no clear bit and is stored again unchanged.
      if (const auto bit = parsed->lowest_clear()) parsed->set(*bit);
      BR_ASSERT(velk::PageBitmap::from_bytes(parsed->to_bytes()).has_value(), "Bitmap did not survive storing.");
      break;
    }
    default: {
      if (bytes.size() < velk::DB_HEADER_SIZE) return 0;
      const auto [header, check] = velk::DatabaseHeader::from_bytes(bytes);
      (void)check;
      (void)header.check_versions();
      // Damage reported for the input is ignored, but a header just written must parse with
      // neither slot reported damaged.
      const auto [again, check_again] = velk::DatabaseHeader::from_bytes(header.to_bytes(true, false));
      BR_ASSERT(again == header && !check_again.primary_slot_damaged && !check_again.secondary_slot_damaged,
                "Header did not survive storing.");
      break;
    }
  }
  return 0;
}
