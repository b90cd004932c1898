/*
 * Keeps a bitmap under a tree of summary bitmaps, so that the lowest clear bit is found by reading
 * one word per level. A set bit in an upper level means that the matching 64-bit word one level
 * down is all ones; set() and clear() carry each leaf change up to keep this true, and
 * lowest_clear() follows it down. The stored form is a level count, the end offset of each level,
 * then the levels from the top, and from_bytes() checks the tree before handing it out.
 */
#include "velk/page_store/bitmap.h"

#include <fmt/format.h>

#include <bit>

#include "base/fatal.h"
#include "velk/page_store/bytes.h"

namespace velk {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

StorageError bad(std::string_view what) { return StorageError::corrupted(fmt::format("Malformed {}", what)); }

// Level bit counts from the leaf up: each level above has one bit per word of the level below, up to the first
// level of at most 64 bits.
std::vector<std::uint32_t> level_lengths(std::uint32_t capacity) {
  // Capacity 5000 needs 79 leaf words, and 79 bits need 2 words, so the result is {2, 79, 5000}. A
  // capacity of 64 or less gives a single level.
  std::vector<std::uint32_t> lens{capacity};
  while (lens.back() > 64) lens.push_back((lens.back() + 63) / 64);
  return {lens.rbegin(), lens.rend()};  // top first
}

}  // namespace

// With set, the unused bits past len in the last word become ones too. PageBitmap depends on this:
// a partly used word can then compare equal to kAllOnes, and a search never lands on padding.
FlatBitmap::FlatBitmap(std::uint32_t len, bool set)
    : len_(len), words_((std::size_t{len} + 63) / 64, set ? kAllOnes : 0) {}

void FlatBitmap::write_to(std::vector<std::uint8_t>& out) const {
  append_u32(out, len_);
  for (const std::uint64_t w : words_) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
}

// The size test comes first so that the length field can be read and the rest divides into whole
// words. The word count must then match exactly: 65 bits take 2 words, hence 20 bytes.
base::Result<FlatBitmap, StorageError> FlatBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return base::Err(bad("bitmap length"));
  FlatBitmap b;
  b.len_ = load_u32(bytes, 0);
  const std::size_t words = (bytes.size() - 4) / 8;
  if (words != (std::size_t{b.len_} + 63) / 64) return base::Err(bad("bitmap word count"));
  b.words_.resize(words);
  for (std::size_t i = 0; i < words; ++i) b.words_[i] = load_u64(bytes, 4 + 8 * i);
  return b;
}

// Every bit starts set at every level, which already agrees with the summary rule; callers clear
// the bits they want found.
PageBitmap::PageBitmap(std::uint32_t capacity) {
  for (const std::uint32_t len : level_lengths(capacity)) levels_.emplace_back(len, true);
}

const FlatBitmap& PageBitmap::leaf() const {
  BR_ASSERT(!levels_.empty(), "assertion failed: i < self.get_height()");
  return levels_.back();
}

bool PageBitmap::get(std::uint32_t bit) const {
  BR_ASSERT(bit < len(), "assertion failed: bit < self.len");
  return leaf().get(bit);
}

void PageBitmap::set(std::uint32_t bit) {
  BR_ASSERT(bit < len(), "assertion failed: bit < self.len");
  FlatBitmap& leaf_level = levels_.back();
  leaf_level.set(bit);
  bool full = leaf_level.word(bit / 64) == kAllOnes;
  std::uint32_t index = bit / 64;
  // Walks from the level above the leaf to the top. Once a word is not full, its summary bit is
  // cleared, which leaves that word not full either, so all higher levels are cleared as well.
  for (std::size_t level = levels_.size() - 1; level-- > 0;) {
    FlatBitmap& l = levels_[level];
    if (full) {
      l.set(index);
      full = l.word(index / 64) == kAllOnes;
    } else {
      l.clear(index);
    }
    index /= 64;
  }
}

void PageBitmap::clear(std::uint32_t bit) {
  if (bit >= len()) base::fatal(fmt::format("{} must be less than {}", bit, len()));
  std::uint32_t index = bit;
  // No word needs testing here, since one clear bit makes each word above it not full. In a bitmap
  // of 5000, clearing bit 4500 also clears bit 70 in the middle level and bit 1 at the top.
  for (std::size_t level = levels_.size(); level-- > 0;) {
    levels_[level].clear(index);
    index /= 64;
  }
}

std::optional<std::uint32_t> PageBitmap::lowest_clear() const {
  BR_ASSERT(!levels_.empty(), "assertion failed: i < self.get_height()");
  const std::uint64_t top = levels_.front().word(0);
  if (top == kAllOnes) return std::nullopt;
  // The count of trailing ones is the position of the lowest zero. With top index 1, a middle word
  // with 6 trailing ones gives 1 * 64 + 6 = 70, and leaf word 70 with 20 gives 4500.
  std::uint32_t index = static_cast<std::uint32_t>(std::countr_one(top));
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    const std::uint64_t w = levels_[level].word(index);
    BR_ASSERT(w != kAllOnes, "Bitmap level disagreed with the level below.");
    index = index * 64 + static_cast<std::uint32_t>(std::countr_one(w));
  }
  return index;
}

// Scans the leaf words directly instead of using the summaries, so the cost grows with the
// capacity when the bitmap is full.
bool PageBitmap::any_clear() const {
  const FlatBitmap& l = leaf();
  for (std::size_t i = 0; i < l.word_count(); ++i) {
    if (l.word(i) != kAllOnes) return true;
  }
  return false;
}

std::size_t PageBitmap::stored_len_for(std::uint32_t capacity) {
  const auto lens = level_lengths(capacity);
  std::size_t total = 4 + 4 * lens.size();
  for (const std::uint32_t len : lens) total += FlatBitmap::stored_len_for(len);
  return total;
}

std::size_t PageBitmap::stored_len() const { return stored_len_for(len()); }

void PageBitmap::write_to(std::vector<std::uint8_t>& out) const {
  append_u32(out, static_cast<std::uint32_t>(levels_.size()));
  // Offsets count from the start of this bitmap's own bytes, not of out, which may already hold
  // other data. For capacity 5000 the header takes 16 bytes and the levels end at 28, 48 and 684.
  std::size_t end = 4 + 4 * levels_.size();
  for (const FlatBitmap& l : levels_) {
    end += l.stored_len();
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const FlatBitmap& l : levels_) l.write_to(out);
}

std::vector<std::uint8_t> PageBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(stored_len());
  write_to(out);
  return out;
}

base::Result<PageBitmap, StorageError> PageBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return base::Err(bad("bitmap"));
  const std::uint32_t height = load_u32(bytes, 0);
  // A 32-bit capacity needs at most 6 levels.
  if (height == 0 || height > 6 || bytes.size() < 4 + 4 * std::size_t{height}) return base::Err(bad("bitmap"));
  PageBitmap b;
  std::size_t start = 4 + 4 * std::size_t{height};
  for (std::uint32_t i = 0; i < height; ++i) {
    const std::size_t end = load_u32(bytes, 4 + 4 * std::size_t{i});
    // Each level starts where the previous one ended, so an end before the start or beyond the
    // input is refused before subspan is called.
    if (end < start || end > bytes.size()) return base::Err(bad("bitmap level offsets"));
    b.levels_.push_back(BR_TRY(FlatBitmap::from_bytes(bytes.subspan(start, end - start))));
    start = end;
  }
  if (start != bytes.size()) return base::Err(bad("bitmap length"));
  // The shape must be the one the constructor builds for the leaf's capacity, and every upper bit must say
  // whether the word below is full: the search relies on both to stay inside the levels.
  if (b.levels_.back().len() == 0) return base::Err(bad("bitmap capacity"));
  const auto lens = level_lengths(b.levels_.back().len());
  if (lens.size() != height) return base::Err(bad("bitmap levels"));
  for (std::uint32_t i = 0; i < height; ++i) {
    const FlatBitmap& l = b.levels_[i];
    if (l.len() != lens[i]) return base::Err(bad("bitmap levels"));
    // Padding must be all ones, as the constructor leaves it: with 79 bits the last word uses 15,
    // and its upper 49 must be set.
    if (l.len() % 64 != 0 && (l.word(l.word_count() - 1) >> (l.len() % 64)) != (kAllOnes >> (l.len() % 64))) {
      return base::Err(bad("bitmap padding"));
    }
    if (i + 1 < height) {
      const FlatBitmap& below = b.levels_[i + 1];
      for (std::uint32_t j = 0; j < l.len(); ++j) {
        if (l.get(j) != (below.word(j) == kAllOnes)) return base::Err(bad("bitmap summary level"));
      }
    }
  }
  return b;
}

}  // namespace velk
