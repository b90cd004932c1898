#pragma once
// Bitmaps of the buddy allocator and the region tracker.
//
// FlatBitmap: plain bits in 64-bit words (bit i is bit i%64 of word i/64).
// PageBitmap: a hierarchical bitmap that finds its lowest clear bit reading one word per level. The leaf level has
// one bit per entry (clear = free); each level above has one bit per word below, set exactly when that word is all
// ones. Everything starts set (nothing free).
//
// Stored forms (little-endian): FlatBitmap = u32 bit count, then the words. PageBitmap = u32 level count H, H u32
// end offsets (from the PageBitmap's start), then the levels top first, each a stored FlatBitmap.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "velk/page_store/errors.h"

namespace velk {

class FlatBitmap {
 public:
  FlatBitmap() = default;
  FlatBitmap(std::uint32_t len, bool set);

  std::uint32_t len() const { return len_; }
  bool get(std::uint32_t bit) const { return (words_[bit / 64] >> (bit % 64)) & 1; }
  void set(std::uint32_t bit) { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  void clear(std::uint32_t bit) { words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64)); }
  std::uint64_t word(std::size_t i) const { return words_[i]; }
  std::size_t word_count() const { return words_.size(); }

  std::size_t stored_len() const { return stored_len_for(len_); }
  static std::size_t stored_len_for(std::uint32_t len) { return 4 + 8 * ((std::size_t{len} + 63) / 64); }
  void write_to(std::vector<std::uint8_t>& out) const;
  // Parses exactly `bytes`; Corrupted unless the word count matches the bit count.
  static base::Result<FlatBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const FlatBitmap&, const FlatBitmap&) = default;

 private:
  std::uint32_t len_ = 0;
  std::vector<std::uint64_t> words_;
};

class PageBitmap {
 public:
  PageBitmap() = default;
  // `capacity` entries, every bit set.
  explicit PageBitmap(std::uint32_t capacity);

  std::uint32_t len() const { return leaf().len(); }
  bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  std::optional<std::uint32_t> lowest_clear() const;
  std::size_t get_height() const { return levels_.size(); }
  const FlatBitmap& leaf() const;
  // Whether any entry is clear (any leaf word is not all ones).
  bool any_clear() const;

  std::size_t stored_len() const;
  static std::size_t stored_len_for(std::uint32_t capacity);
  void write_to(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // Parses exactly `bytes`. Corrupted for anything this code would not have written: bad offsets or level sizes,
  // upper levels that disagree with the level below, or clear padding bits.
  static base::Result<PageBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const PageBitmap&, const PageBitmap&) = default;

 private:
  std::vector<FlatBitmap> levels_;  // top first
};

}  // namespace velk
