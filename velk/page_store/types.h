#pragma once
// The small values every layer of the store shares: page numbers, checksums, tree roots and transaction ids, with
// their stored forms.

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace velk {

// The highest buddy order a block can have: a block spans at most 2^20 pages.
inline constexpr std::uint8_t MAX_PAGE_ORDER = 20;

// Names one block of 2^page_order pages: `page_index` counts blocks of the block's own order within the region's
// data pages, so the block starts at data page page_index << page_order. Its byte position comes from the store
// layout (PageManager::page_offset).
struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t page_index = 0;
  std::uint8_t page_order = 0;

  constexpr PageNumber() = default;
  constexpr PageNumber(std::uint32_t region_, std::uint32_t page_index_, std::uint8_t page_order_)
      : region(region_), page_index(page_index_), page_order(page_order_) {}

  // Stored form: index in bits 0-19, region in bits 20-39, order in bits 59-63; bits 40-58 are written zero and
  // ignored when read.
  static constexpr PageNumber from_le_u64(std::uint64_t v) {
    return PageNumber(static_cast<std::uint32_t>((v >> 20) & 0xFFFFF), static_cast<std::uint32_t>(v & 0xFFFFF),
                      static_cast<std::uint8_t>(v >> 59));
  }
  constexpr std::uint64_t to_le_u64() const {
    return (std::uint64_t{page_order} << 59) | (std::uint64_t{region & 0xFFFFF} << 20) | (page_index & 0xFFFFF);
  }
  static PageNumber from_bytes(std::span<const std::uint8_t> bytes);  // 8 bytes
  void write_to(std::span<std::uint8_t> bytes) const;                // 8 bytes

  // Pages the block spans.
  constexpr std::uint64_t page_count() const { return std::uint64_t{1} << page_order; }

  friend constexpr auto operator<=>(const PageNumber&, const PageNumber&) = default;
  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PageNumber& p) {
    return H::combine(std::move(h), p.region, p.page_index, p.page_order);
  }
};

// "r<region>.<index>/<order>", e.g. r0.5/0.
std::string to_string(const PageNumber& page);

// A 128-bit XXH3 checksum. Stored as 16 bytes little-endian as one 128-bit number: low half first.
struct Checksum {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  static Checksum from_bytes(std::span<const std::uint8_t> bytes);  // 16 bytes
  void write_to(std::span<std::uint8_t> bytes) const;              // 16 bytes

  friend constexpr bool operator==(const Checksum&, const Checksum&) = default;
  friend constexpr auto operator<=>(const Checksum& a, const Checksum& b) {
    if (auto c = a.high <=> b.high; c != 0) return c;
    return a.low <=> b.low;
  }
};

// The checksum a page written since the last commit carries until the commit computes its real one.
inline constexpr Checksum PENDING_CHECKSUM{999, 0};

// XXH3-128 with seed 0 and the default secret. Pure and allocation-free.
Checksum xxh3_checksum(std::span<const std::uint8_t> bytes);

// The root page of a B-tree and the checksum of that page.
struct BtreeRoot {
  PageNumber root;
  Checksum checksum;
  friend constexpr bool operator==(const BtreeRoot&, const BtreeRoot&) = default;
};

struct TransactionId {
  std::uint64_t id = 0;
  friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
  friend constexpr bool operator==(const TransactionId&, const TransactionId&) = default;
};
// "TransactionId(<n>)".
std::string debug(const TransactionId& id);

// Leaf pages (first byte 1) are written back and evicted before all other pages.
enum class PagePriority : std::uint8_t { Normal, Low };

}  // namespace velk

template <>
struct std::hash<velk::PageNumber> {
  std::size_t operator()(const velk::PageNumber& p) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{p.region} << 32) ^ (std::uint64_t{p.page_order} << 56) ^
                                      p.page_index);
  }
};
