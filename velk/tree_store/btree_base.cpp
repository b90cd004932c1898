#include "velk/tree_store/btree_base.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/fatal.h"

namespace velk::tree_store {
namespace {

bool valid_utf8(Bytes s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    size_t extra;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::strong_ordering compare_bytes(Bytes a, Bytes b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

uint64_t width_flag(std::optional<uint64_t> width) { return width ? 0 : 1; }

// compare_bytes for two keys of the same length, a word at a time: the inner loop of a lookup among fixed-width
// keys, without a library call per probe. Words are read little-endian and swapped, so unsigned word order is
// bytewise order.
inline __attribute__((always_inline)) int compare_same_length(const uint8_t* a, const uint8_t* b, uint64_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  if (n >= 4) {
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return __builtin_bswap32(x) < __builtin_bswap32(y) ? -1 : 1;
    a += 4, b += 4, n -= 4;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

// Whether n keys of `width` bytes from `start` lie inside a page of `size` bytes (no sum or product overflows).
// Where a branch of n keys keeps child i's page number: after its header and its n + 1 child checksums.
constexpr uint64_t child_number_at(uint64_t n, uint64_t i) { return 8 + 16 * (n + 1) + 8 * i; }

bool keys_inside(uint64_t start, uint64_t n, uint64_t width, uint64_t size) {
  uint64_t bytes = 0;
  uint64_t end = 0;
  return !__builtin_mul_overflow(n, width, &bytes) && !__builtin_add_overflow(start, bytes, &end) && end <= size;
}

// Binary search of n sorted keys: the first position whose key is not below the query, and whether that key equals
// it. `compare(i)` orders the query against key i (an int or a std::strong_ordering).
template <class Compare>
std::pair<uint64_t, bool> binary_search(uint64_t n, Compare&& compare) {
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = (lo + hi) / 2;
    const auto c = compare(mid);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return {mid, true};
    }
  }
  return {lo, false};
}

// Fixed-width keys of 8, 12 and 16 bytes read as one unsigned number each, from big-endian words, so ordering two
// keys is one integer compare the compiler does without a branch. A 12-byte key takes its second word from bytes
// 4..11: where the first words are equal, bytes 4..7 are too, so the words order as the keys do.
template <uint64_t Width>
inline __attribute__((always_inline)) unsigned __int128 key_number(const uint8_t* key) {
  static_assert(Width == 8 || Width == 12 || Width == 16);
  uint64_t high;
  std::memcpy(&high, key, 8);
  if constexpr (Width == 8) {
    return __builtin_bswap64(high);
  } else {
    uint64_t low;
    std::memcpy(&low, key + Width - 8, 8);
    return (static_cast<unsigned __int128>(__builtin_bswap64(high)) << 64) | __builtin_bswap64(low);
  }
}

// Search among n keys of `width` bytes lying back to back from `keys`, all inside the page, for a query of the
// same width: (position, found) as LeafReader::find_position answers. For the widths the store's tables use, the
// probes narrow the range by arithmetic instead of branches: which part a random key falls in cannot be predicted,
// and a mispredicted probe costs more than the whole compare. Each probe waits on the one before it, so a step
// probes three keys at once and keeps a quarter of the range: half the waits of halving it. Keys are unique, so the
// first key not below the query is the one binary_search would stop at.
template <uint64_t Width>
std::pair<uint64_t, bool> search_width(const uint8_t* keys, uint64_t n, const uint8_t* query) {
  if (n == 0) return {0, false};
  const unsigned __int128 q = key_number<Width>(query);
  // The first key not below the query lies in [base, base + len]; `len` shrinks the same way whatever the keys
  // are, so only `base` waits on the compares.
  const uint8_t* base = keys;
  uint64_t len = n;
  while (len >= 4) {
    const uint64_t step = (len / 4) * Width;
    const uint64_t below = uint64_t{key_number<Width>(base + step) < q} +
                           uint64_t{key_number<Width>(base + 2 * step) < q} +
                           uint64_t{key_number<Width>(base + 3 * step) < q};
    base += below * step;
    len -= 3 * (len / 4);
  }
  while (len > 1) {
    const uint64_t half = len / 2;
    base += key_number<Width>(base + half * Width) < q ? half * Width : 0;
    len -= half;
  }
  const uint64_t at = static_cast<uint64_t>(base - keys) / Width;
  const uint64_t position = at + (key_number<Width>(base) < q ? 1 : 0);
  return {position, position < n && key_number<Width>(keys + position * Width) == q};
}

std::pair<uint64_t, bool> search_fixed(const uint8_t* keys, uint64_t n, uint64_t width, const uint8_t* query) {
  switch (width) {
    case 8:
      return search_width<8>(keys, n, query);
    case 12:
      return search_width<12>(keys, n, query);
    case 16:
      return search_width<16>(keys, n, query);
    default:
      return binary_search(n, [&](uint64_t i) { return compare_same_length(query, keys + i * width, width); });
  }
}

}  // namespace

std::strong_ordering compare_keys(KeyOrder order, Bytes a, Bytes b) {
  switch (order) {
    case KeyOrder::Bytes:
      return compare_bytes(a, b);
    case KeyOrder::Utf8:
      BR_ASSERT(valid_utf8(a) && valid_utf8(b), "called `Result::unwrap()` on an `Err` value");
      return compare_bytes(a, b);
    case KeyOrder::FreedTreeKey: {
      BR_ASSERT(a.size() == 16 && b.size() == 16, "A freed-tree key must be 16 bytes long.");
      if (auto c = read_u64(a, 0) <=> read_u64(b, 0); c != 0) return c;
      return read_u64(a, 8) <=> read_u64(b, 8);
    }
    case KeyOrder::U64:
      BR_ASSERT(a.size() == 8 && b.size() == 8, "A savepoint id key must be 8 bytes long.");
      return read_u64(a, 0) <=> read_u64(b, 0);
  }
  base::fatal("internal error: entered unreachable code");
}

StorageError not_a_tree_page(PageNumber page) {
  return StorageError::corrupted("Page " + to_string(page) + " corrupted. It is neither a leaf nor a branch");
}

StorageError tree_too_deep(PageNumber branch) {
  return StorageError::corrupted("Branch page " + to_string(branch) + " corrupted. Its child pages lie more than " +
                                 std::to_string(MAX_TREE_DEPTH) + " levels below the root");
}

Checksum read_checksum(Bytes b, uint64_t at) {
  BR_ASSERT(at + 16 <= b.size(), "Page field lies outside the page.");
  return Checksum::from_bytes(b.subspan(at, 16));
}
void write_u16(std::span<uint8_t> b, uint64_t at, uint16_t v) {
  BR_ASSERT(at + 2 <= b.size(), "Page field lies outside the page.");
  std::memcpy(b.data() + at, &v, 2);
}
void write_u32(std::span<uint8_t> b, uint64_t at, uint32_t v) {
  BR_ASSERT(at + 4 <= b.size(), "Page field lies outside the page.");
  std::memcpy(b.data() + at, &v, 4);
}
void write_u64(std::span<uint8_t> b, uint64_t at, uint64_t v) {
  BR_ASSERT(at + 8 <= b.size(), "Page field lies outside the page.");
  std::memcpy(b.data() + at, &v, 8);
}
void write_checksum(std::span<uint8_t> b, uint64_t at, Checksum v) {
  BR_ASSERT(at + 16 <= b.size(), "Page field lies outside the page.");
  v.write_to(b.subspan(at, 16));
}

uint64_t leaf_bytes(uint64_t n, uint64_t key_bytes, uint64_t value_bytes, std::optional<uint64_t> key_width,
                    std::optional<uint64_t> value_width) {
  return 4 + 4 * n * width_flag(key_width) + 4 * n * width_flag(value_width) + key_bytes + value_bytes;
}

uint64_t branch_bytes(uint64_t n, uint64_t key_bytes, std::optional<uint64_t> key_width) {
  return 32 + 24 * n + 4 * n * width_flag(key_width) + key_bytes;
}

// ---- LeafReader ----------------------------------------------------------------------------------------------

uint64_t LeafReader::checked(uint64_t offset) const {
  BR_ASSERT(offset <= page_.size(), "Leaf page offset points past the end of the page.");
  return offset;
}

uint64_t LeafReader::key_data_start() const {
  return 4 + 4 * num_pairs_ * width_flag(key_width_) + 4 * num_pairs_ * width_flag(value_width_);
}

uint64_t LeafReader::key_end(uint64_t i) const {
  if (key_width_) return checked(key_data_start() + (i + 1) * *key_width_);
  return checked(read_u32(page_, 4 + 4 * i));
}

uint64_t LeafReader::key_start(uint64_t i) const { return i == 0 ? key_data_start() : key_end(i - 1); }

ByteRange LeafReader::key_range(uint64_t i) const {
  BR_ASSERT(i < num_pairs_, "Leaf pair index out of range.");
  ByteRange r{key_start(i), key_end(i)};
  BR_ASSERT(r.start <= r.end, "Leaf page key offsets are out of order.");
  return r;
}

Bytes LeafReader::key(uint64_t i) const {
  ByteRange r = key_range(i);
  return page_.subspan(r.start, r.end - r.start);
}

std::optional<uint64_t> LeafReader::value_end(uint64_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (value_width_) return checked(key_end(num_pairs_ - 1) + (i + 1) * *value_width_);
  return checked(read_u32(page_, 4 + 4 * num_pairs_ * width_flag(key_width_) + 4 * i));
}

std::optional<ByteRange> LeafReader::value_range(uint64_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  uint64_t start = i == 0 ? key_end(num_pairs_ - 1) : *value_end(i - 1);
  uint64_t end = *value_end(i);
  BR_ASSERT(start <= end, "Leaf page value offsets are out of order.");
  return ByteRange{start, end};
}

std::optional<LeafReader::Entry> LeafReader::entry(uint64_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  ByteRange v = *value_range(i);
  return Entry{key(i), page_.subspan(v.start, v.end - v.start)};
}

LeafReader::Entry LeafReader::last_entry() const {
  BR_ASSERT(num_pairs_ > 0, "A leaf page holds no pairs.");
  return *entry(num_pairs_ - 1);
}

uint64_t LeafReader::total_length() const {
  if (num_pairs_ == 0) return key_data_start();
  return *value_end(num_pairs_ - 1);
}

uint64_t LeafReader::pairs_length(uint64_t a, uint64_t b) const {
  if (b == 0 || a >= b) return 0;
  uint64_t keys = key_end(b - 1) - key_start(a);
  uint64_t values = value_range(b - 1)->end - value_range(a)->start;
  return keys + values;
}

std::pair<uint64_t, bool> LeafReader::find_position(KeyOrder order, Bytes query) const {
  if (key_width_ && order == KeyOrder::Bytes) {
    // Fixed-width keys lie back to back: each probe reads its key where it lies (the lookup's inner loop). Once
    // every key is known to lie inside the page, the probes need no checks of their own.
    const uint64_t width = *key_width_;
    const uint64_t data = key_data_start();
    if (query.size() == width && keys_inside(data, num_pairs_, width, page_.size())) {
      return search_fixed(page_.data() + data, num_pairs_, width, query.data());
    }
    return binary_search(num_pairs_, [&](uint64_t i) {
      const uint64_t end = checked(data + (i + 1) * width);
      return compare_bytes(query, page_.subspan(end - width, width));
    });
  }
  return binary_search(num_pairs_, [&](uint64_t i) { return compare_keys(order, query, key(i)); });
}

// Flattened, as find_child: the lookup's last step, with the search and the offset reads in one body.
__attribute__((flatten)) std::optional<ByteRange> LeafReader::find_value_range(KeyOrder order, Bytes query) const {
  if (key_width_ && order == KeyOrder::Bytes && query.size() == *key_width_) {
    // Fixed-width keys lying inside the page: the value's offsets are read once the key is found, with the checks
    // value_range makes, and without working out again where the keys end.
    const uint64_t width = *key_width_;
    const uint64_t data = key_data_start();
    if (keys_inside(data, num_pairs_, width, page_.size())) {
      const auto [position, found] = search_fixed(page_.data() + data, num_pairs_, width, query.data());
      if (!found) return std::nullopt;
      const uint64_t keys_end = data + num_pairs_ * width;
      uint64_t start = keys_end;
      uint64_t end = 0;
      if (value_width_) {
        start += position * *value_width_;
        end = checked(start + *value_width_);
      } else {
        end = checked(read_u32(page_, 4 + 4 * position));
        if (position > 0) start = checked(read_u32(page_, 4 * position));
      }
      BR_ASSERT(start <= end, "Leaf page value offsets are out of order.");
      return ByteRange{start, end};
    }
  }
  const auto [position, found] = find_position(order, query);
  if (!found) return std::nullopt;
  return value_range(position);
}

// ---- BranchReader --------------------------------------------------------------------------------------------

uint64_t BranchReader::key_end(uint64_t i) const {
  uint64_t data = 32 + 24 * num_keys_ + 4 * num_keys_ * width_flag(key_width_);
  uint64_t end = key_width_ ? data + (i + 1) * *key_width_ : read_u32(page_, 32 + 24 * num_keys_ + 4 * i);
  BR_ASSERT(end <= page_.size(), "Branch page offset points past the end of the page.");
  return end;
}

std::optional<Bytes> BranchReader::key(uint64_t i) const {
  if (i >= num_keys_) return std::nullopt;
  uint64_t start = i == 0 ? 32 + 24 * num_keys_ + 4 * num_keys_ * width_flag(key_width_) : key_end(i - 1);
  uint64_t end = key_end(i);
  BR_ASSERT(start <= end, "Branch page key offsets are out of order.");
  return page_.subspan(start, end - start);
}

std::optional<PageNumber> BranchReader::child_page(uint64_t i) const {
  if (i > num_keys_) return std::nullopt;
  return child_page_number(i);
}

// Flattened: the step of a lookup at every branch level, with the search inlined for this caller.
__attribute__((flatten)) std::pair<uint64_t, PageNumber> BranchReader::find_child(KeyOrder order,
                                                                                  Bytes query) const {
  if (key_width_ && order == KeyOrder::Bytes) {
    // Fixed-width keys lie back to back: each probe reads its key where it lies (the lookup's inner loop). The
    // child page numbers end where the keys start, so keys inside the page mean children inside it too.
    const uint64_t width = *key_width_;
    const uint64_t data = 32 + 24 * num_keys_;
    if (query.size() == width && keys_inside(data, num_keys_, width, page_.size())) {
      const uint64_t i = search_fixed(page_.data() + data, num_keys_, width, query.data()).first;
      uint64_t child;
      std::memcpy(&child, page_.data() + child_number_at(num_keys_, i), 8);
      return {i, PageNumber::from_le_u64(child)};
    }
    const uint64_t i = binary_search(num_keys_, [&](uint64_t k) {
                         const uint64_t end = data + (k + 1) * width;
                         BR_ASSERT(end <= page_.size(), "Branch page offset points past the end of the page.");
                         return compare_bytes(query, page_.subspan(end - width, width));
                       }).first;
    return {i, child_page_number(i)};
  }
  const uint64_t i = binary_search(num_keys_, [&](uint64_t k) { return compare_keys(order, query, *key(k)); }).first;
  return {i, child_page_number(i)};
}

namespace {

// descend_committed for keys of one width: each level's search, child number and place are worked out in one body.
// The depth is counted in a copy, stored once where the descent stops.
template <uint64_t Width>
void descend_width(const CommittedPages& committed, const uint8_t* query, Bytes& mem, PageNumber& number,
                   uint64_t& depth) {
  uint64_t levels = depth;
  while (mem.size() >= 4 && mem[0] == BRANCH && levels != MAX_TREE_DEPTH) {
    const uint64_t n = read_u16(mem, 2);
    // The child page numbers end where the keys start (as in find_child).
    const uint64_t data = 32 + 24 * n;
    if (!keys_inside(data, n, Width, mem.size())) break;
    const uint64_t i = search_width<Width>(mem.data() + data, n, query).first;
    uint64_t child;
    std::memcpy(&child, mem.data() + child_number_at(n, i), 8);
    const PageNumber page = PageNumber::from_le_u64(child);
    const Bytes lent = committed.page(page);
    if (lent.empty()) break;
    mem = lent;
    number = page;
    ++levels;
  }
  depth = levels;
}

}  // namespace

// Flattened: the whole descent, page lending included, in one body.
__attribute__((flatten)) bool descend_committed(const CommittedPages& committed, const TreeTypes& types, Bytes query,
                                                Bytes& mem, PageNumber& number, uint64_t& depth) {
  if (!types.key_width || types.order != KeyOrder::Bytes || query.size() != *types.key_width) return false;
  // Moved by the levels gone down, not by where it stopped: a descent round a cycle may stop where it began.
  const uint64_t start = depth;
  switch (*types.key_width) {
    case 8:
      descend_width<8>(committed, query.data(), mem, number, depth);
      break;
    case 12:
      descend_width<12>(committed, query.data(), mem, number, depth);
      break;
    case 16:
      descend_width<16>(committed, query.data(), mem, number, depth);
      break;
    default:
      return false;
  }
  return depth != start;
}

uint64_t BranchReader::total_length() const {
  if (num_keys_ == 0) return 32;
  return key_end(num_keys_ - 1);
}

// ---- Writers -------------------------------------------------------------------------------------------------

LeafWriter::LeafWriter(std::span<uint8_t> page, std::optional<uint64_t> key_width,
                       std::optional<uint64_t> value_width, uint64_t num_pairs, uint64_t provisioned_key_bytes)
    : page_(page),
      key_width_(key_width),
      value_width_(value_width),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes),
      key_cursor_(key_data_start()),
      value_cursor_(key_data_start() + provisioned_key_bytes) {}

uint64_t LeafWriter::key_data_start() const {
  return 4 + 4 * num_pairs_ * width_flag(key_width_) + 4 * num_pairs_ * width_flag(value_width_);
}

void LeafWriter::append(Bytes key, Bytes value) {
  BR_ASSERT(written_ < num_pairs_, "A leaf writer was given more pairs than it was provisioned for.");
  if (key_width_) BR_ASSERT(key.size() == *key_width_, "A key does not have the tree's fixed width.");
  if (value_width_) BR_ASSERT(value.size() == *value_width_, "A value does not have the tree's fixed width.");
  uint64_t key_end = key_cursor_ + key.size();
  uint64_t value_end = value_cursor_ + value.size();
  BR_ASSERT(key_end <= std::numeric_limits<uint32_t>::max() && value_end <= std::numeric_limits<uint32_t>::max(),
            "A leaf offset does not fit 32 bits.");
  if (!key_width_) write_u32(page_, 4 + 4 * written_, static_cast<uint32_t>(key_end));
  BR_ASSERT(key_end - key_data_start() <= provisioned_key_bytes_,
            "assertion failed: written_key_len <= self.provisioned_key_bytes");
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  if (!value_width_) {
    write_u32(page_, 4 + 4 * num_pairs_ * width_flag(key_width_) + 4 * written_, static_cast<uint32_t>(value_end));
  }
  BR_ASSERT(value_end <= page_.size(), "A leaf value runs past the end of its page.");
  if (!value.empty()) std::memcpy(page_.data() + value_cursor_, value.data(), value.size());
  key_cursor_ = key_end;
  value_cursor_ = value_end;
  ++written_;
}

void LeafWriter::finish() const {
  BR_ASSERT(written_ == num_pairs_, "A leaf writer finished before all its pairs were written.");
  BR_ASSERT(key_cursor_ == key_data_start() + provisioned_key_bytes_,
            "A leaf writer's keys do not fill their provisioned bytes.");
}

BranchWriter::BranchWriter(std::span<uint8_t> page, std::optional<uint64_t> key_width, uint64_t num_keys)
    : page_(page),
      key_width_(key_width),
      num_keys_(num_keys),
      key_cursor_(32 + 24 * num_keys + 4 * num_keys * width_flag(key_width)) {}

void BranchWriter::write_first_child(PageNumber page, Checksum checksum) {
  write_checksum(page_, 8, checksum);
  write_u64(page_, 24 + 16 * num_keys_, page.to_le_u64());
}

void BranchWriter::write_key(Bytes key, PageNumber page, Checksum checksum, uint64_t n) {
  BR_ASSERT(n < num_keys_, "assertion failed: n < self.num_keys");
  BR_ASSERT(n == written_, "Branch keys must be written in order.");
  if (key_width_) BR_ASSERT(key.size() == *key_width_, "A key does not have the tree's fixed width.");
  write_checksum(page_, 8 + 16 * (n + 1), checksum);
  write_u64(page_, 32 + 16 * num_keys_ + 8 * n, page.to_le_u64());
  uint64_t end = key_cursor_ + key.size();
  BR_ASSERT(end <= std::numeric_limits<uint32_t>::max() && end <= page_.size(),
            "A branch key runs past the end of its page.");
  if (!key_width_) write_u32(page_, 32 + 24 * num_keys_ + 4 * n, static_cast<uint32_t>(end));
  if (!key.empty()) std::memcpy(page_.data() + key_cursor_, key.data(), key.size());
  key_cursor_ = end;
  ++written_;
}

void BranchWriter::finish() const {
  BR_ASSERT(written_ == num_keys_, "A branch writer finished before all its keys were written.");
}

// ---- LeafBuilder ---------------------------------------------------------------------------------------------

LeafBuilder::LeafBuilder(PageStore& pages, uint64_t expected_pairs, std::optional<uint64_t> key_width,
                         std::optional<uint64_t> value_width)
    : pages_(pages), key_width_(key_width), value_width_(value_width) {
  pairs_.reserve(expected_pairs);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  pairs_.emplace_back(key, value);
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

void LeafBuilder::push_all_except(const LeafReader& leaf, std::optional<uint64_t> except) {
  for (uint64_t i = 0; i < leaf.num_pairs(); ++i) {
    if (except && *except == i) continue;
    auto e = *leaf.entry(i);
    push(e.key, e.value);
  }
}

uint64_t LeafBuilder::bytes_needed() const {
  return leaf_bytes(pairs_.size(), total_key_bytes_, total_value_bytes_, key_width_, value_width_);
}

bool LeafBuilder::should_split() const { return bytes_needed() > pages_.page_size() && pairs_.size() >= 2; }

base::Result<WritablePage, StorageError> LeafBuilder::build_range(uint64_t from, uint64_t to, uint64_t key_bytes,
                                                                   uint64_t value_bytes) const {
  uint64_t n = to - from;
  BR_ASSERT(n <= std::numeric_limits<uint16_t>::max(), "A leaf page cannot hold more than 65535 pairs.");
  // The writer fills every byte of the leaf but the reserved one, which is set here: the page's bytes up to its
  // end are only what this leaf holds, whatever the block held before.
  WritablePage page = BR_TRY(
      pages_.allocate_written(leaf_bytes(n, key_bytes, value_bytes, key_width_, value_width_), PagePriority::Low));
  auto mem = page.memory_mut();
  mem[0] = LEAF;
  mem[1] = 0;
  write_u16(mem, 2, static_cast<uint16_t>(n));
  LeafWriter writer(mem, key_width_, value_width_, n, key_bytes);
  for (uint64_t i = from; i < to; ++i) writer.append(pairs_[i].first, pairs_[i].second);
  writer.finish();
  return page;
}

base::Result<WritablePage, StorageError> LeafBuilder::build() const {
  return build_range(0, pairs_.size(), total_key_bytes_, total_value_bytes_);
}

base::Result<LeafBuilder::Split, StorageError> LeafBuilder::build_in_two() const {
  BR_ASSERT(pairs_.size() >= 2, "A leaf split needs at least two pairs.");
  uint64_t total = total_key_bytes_ + total_value_bytes_;
  uint64_t sum = 0;
  uint64_t first_keys = 0;
  uint64_t first_values = 0;
  uint64_t d = 0;
  while (d < pairs_.size() - 1) {
    sum += pairs_[d].first.size() + pairs_[d].second.size();
    first_keys += pairs_[d].first.size();
    first_values += pairs_[d].second.size();
    ++d;
    if (sum >= total / 2) break;
  }
  WritablePage first = BR_TRY(build_range(0, d, first_keys, first_values));
  WritablePage second =
      BR_TRY(build_range(d, pairs_.size(), total_key_bytes_ - first_keys, total_value_bytes_ - first_values));
  return Split{std::move(first), pairs_[d - 1].first, std::move(second), d};
}

// ---- BranchBuilder -------------------------------------------------------------------------------------------

BranchBuilder::BranchBuilder(PageStore& pages, uint64_t expected_children, std::optional<uint64_t> key_width)
    : pages_(pages), key_width_(key_width) {
  children_.reserve(expected_children);
  keys_.reserve(expected_children > 0 ? expected_children - 1 : 0);
}

void BranchBuilder::add_child(PageNumber page, Checksum checksum) { children_.emplace_back(page, checksum); }

void BranchBuilder::add_key(Bytes key) {
  keys_.push_back(key);
  total_key_bytes_ += key.size();
}

void BranchBuilder::push_all(const BranchReader& branch) {
  for (uint64_t i = 0; i <= branch.num_keys(); ++i) {
    add_child(branch.child_page_number(i), branch.child_checksum(i));
    if (i < branch.num_keys()) add_key(*branch.key(i));
  }
}

void BranchBuilder::replace_child(uint64_t i, PageNumber page, Checksum checksum) {
  BR_ASSERT(i < children_.size(), "Branch child index out of range.");
  children_[i] = {page, checksum};
}

bool BranchBuilder::should_split() const {
  return branch_bytes(keys_.size(), total_key_bytes_, key_width_) > pages_.page_size() && keys_.size() >= 3;
}

base::Result<WritablePage, StorageError> BranchBuilder::build_range(uint64_t first_key, uint64_t end_key,
                                                                     uint64_t key_bytes) const {
  uint64_t n = end_key - first_key;
  BR_ASSERT(n > 0, "assertion failed: num_keys > 0");
  BR_ASSERT(n <= std::numeric_limits<uint16_t>::max(), "A branch page cannot hold more than 65535 keys.");
  // As a leaf's: the writer fills every byte but the reserved ones, set here.
  WritablePage page = BR_TRY(pages_.allocate_written(branch_bytes(n, key_bytes, key_width_), PagePriority::Normal));
  auto mem = page.memory_mut();
  mem[0] = BRANCH;
  mem[1] = 0;
  write_u16(mem, 2, static_cast<uint16_t>(n));
  write_u32(mem, 4, 0);
  // What BranchWriter writes, section by section: a path copy rebuilds a full branch at every level of every
  // commit, and the page's bounds are checked once for the children and once per key instead of per field.
  const uint64_t data = 32 + 24 * n + 4 * n * width_flag(key_width_);
  BR_ASSERT(data <= mem.size(), "A branch's children run past the end of its page.");
  uint8_t* const out = mem.data();
  for (uint64_t c = 0; c <= n; ++c) {
    const auto& [number, checksum] = children_[first_key + c];
    const uint64_t value = number.to_le_u64();
    std::memcpy(out + 8 + 16 * c, &checksum.low, 8);
    std::memcpy(out + 16 + 16 * c, &checksum.high, 8);
    std::memcpy(out + child_number_at(n, c), &value, 8);
  }
  uint64_t cursor = data;
  for (uint64_t k = 0; k < n; ++k) {
    const Bytes key = keys_[first_key + k];
    if (key_width_) BR_ASSERT(key.size() == *key_width_, "A key does not have the tree's fixed width.");
    const uint64_t end = cursor + key.size();
    BR_ASSERT(end <= std::numeric_limits<uint32_t>::max() && end <= mem.size(),
              "A branch key runs past the end of its page.");
    if (!key_width_) write_u32(mem, 32 + 24 * n + 4 * k, static_cast<uint32_t>(end));
    if (!key.empty()) std::memcpy(out + cursor, key.data(), key.size());
    cursor = end;
  }
  return page;
}

base::Result<WritablePage, StorageError> BranchBuilder::build() const {
  BR_ASSERT(children_.size() == keys_.size() + 1, "A branch needs exactly one child more than it has keys.");
  BR_ASSERT(!keys_.empty(), "assertion failed: num_keys > 0");
  return build_range(0, keys_.size(), total_key_bytes_);
}

base::Result<BranchBuilder::Split, StorageError> BranchBuilder::build_in_two() const {
  BR_ASSERT(children_.size() == keys_.size() + 1, "A branch needs exactly one child more than it has keys.");
  BR_ASSERT(keys_.size() >= 3, "assertion failed: self.keys.len() >= 3");
  uint64_t d = keys_.size() / 2;
  uint64_t first_key_bytes = 0;
  for (uint64_t i = 0; i < d; ++i) first_key_bytes += keys_[i].size();
  WritablePage first = BR_TRY(build_range(0, d, first_key_bytes));
  WritablePage second =
      BR_TRY(build_range(d + 1, keys_.size(), total_key_bytes_ - first_key_bytes - keys_[d].size()));
  return Split{std::move(first), keys_[d], std::move(second)};
}

// ---- Editors -------------------------------------------------------------------------------------------------

LeafEditor::LeafEditor(std::span<uint8_t> page, std::optional<uint64_t> key_width,
                       std::optional<uint64_t> value_width)
    : page_(page), key_width_(key_width), value_width_(value_width) {
  BR_ASSERT(!page.empty() && page[0] == LEAF, "assertion `left == right` failed: a leaf page was expected.");
}

bool LeafEditor::fits_in_place(Bytes page, uint8_t page_order, uint64_t i, bool overwrite, uint64_t key_len,
                               uint64_t value_len, std::optional<uint64_t> key_width,
                               std::optional<uint64_t> value_width) {
  LeafReader leaf(page, key_width, value_width);
  int64_t free = static_cast<int64_t>(page.size()) - static_cast<int64_t>(leaf.total_length());
  if (overwrite) {
    int64_t growth =
        static_cast<int64_t>(key_len + value_len) - static_cast<int64_t>(leaf.pairs_length(i, i + 1));
    return growth <= free;
  }
  if (page_order > 0 && i != leaf.num_pairs()) return false;
  uint64_t p = 4 * width_flag(key_width) + 4 * width_flag(value_width);
  return static_cast<int64_t>(key_len + value_len + p) <= free;
}

// Moves bytes [from, to) by delta within the page.
void LeafEditor::move(uint64_t from, uint64_t to, int64_t delta) {
  if (to <= from || delta == 0) return;
  uint64_t dest = static_cast<uint64_t>(static_cast<int64_t>(from) + delta);
  BR_ASSERT(dest + (to - from) <= page_.size(), "An in-place leaf edit would move bytes past the page.");
  std::memmove(page_.data() + dest, page_.data() + from, to - from);
}

void LeafEditor::shift_value_end(uint64_t i, int64_t delta) {
  if (value_width_) return;
  uint64_t n = read_u16(page_, 2);
  uint64_t at = 4 + 4 * n * width_flag(key_width_) + 4 * i;
  write_u32(page_, at, static_cast<uint32_t>(static_cast<int64_t>(read_u32(page_, at)) + delta));
}

void LeafEditor::insert(uint64_t i, bool overwrite, Bytes key, Bytes value) {
  LeafReader leaf(page_, key_width_, value_width_);
  const uint64_t n = leaf.num_pairs();
  const uint64_t k = width_flag(key_width_);
  const uint64_t v = width_flag(value_width_);
  const uint64_t p = 4 * k + 4 * v;
  const uint64_t total = leaf.total_length();
  const uint64_t kl = key.size();
  const uint64_t vl = value.size();
  if (key_width_) BR_ASSERT(kl == *key_width_, "A key does not have the tree's fixed width.");
  if (value_width_) BR_ASSERT(vl == *value_width_, "A value does not have the tree's fixed width.");
  int64_t required_delta = overwrite ? static_cast<int64_t>(kl + vl) - static_cast<int64_t>(leaf.pairs_length(i, i + 1))
                                     : static_cast<int64_t>(kl + vl + p);
  BR_ASSERT(static_cast<int64_t>(total) + required_delta <= static_cast<int64_t>(page_.size()),
            "assertion failed: isize::try_from(accessor.total_length()).unwrap() + required_delta <=\n"
            "    isize::try_from(self.page.memory().len()).unwrap()");

  if (overwrite) {
    BR_ASSERT(i < n, "assertion failed: i < num_pairs");
    ByteRange old_key = leaf.key_range(i);
    ByteRange old_value = *leaf.value_range(i);
    BR_ASSERT(old_key.end - old_key.start == kl, "An overwritten key must keep its length.");
    int64_t delta = static_cast<int64_t>(vl) - static_cast<int64_t>(old_value.end - old_value.start);
    move(old_value.end, total, delta);
    if (vl > 0) std::memcpy(page_.data() + old_value.start, value.data(), vl);
    if (kl > 0) std::memcpy(page_.data() + old_key.start, key.data(), kl);
    for (uint64_t j = i; j < n; ++j) shift_value_end(j, delta);
    return;
  }

  BR_ASSERT(i <= n, "An in-place insert position lies past the end of the leaf.");
  BR_ASSERT(n + 1 <= std::numeric_limits<uint16_t>::max(), "A leaf page cannot hold more than 65535 pairs.");
  const uint64_t value_offsets = 4 + 4 * n * k;
  const uint64_t key_data = value_offsets + 4 * n * v;
  const uint64_t keys_end = n == 0 ? key_data : leaf.key_range(n - 1).end;
  const uint64_t ks = i < n ? leaf.key_range(i).start : keys_end;
  const uint64_t vs = i < n ? leaf.value_range(i)->start : total;
  // From the tail towards the front, every section moves towards the end of the page.
  move(vs, total, static_cast<int64_t>(p + kl + vl));                     // values i..
  if (vl > 0) std::memcpy(page_.data() + vs + p + kl, value.data(), vl);  // new value
  move(ks, vs, static_cast<int64_t>(p + kl));                             // keys i.., values ..i
  if (kl > 0) std::memcpy(page_.data() + ks + p, key.data(), kl);         // new key
  move(value_offsets + 4 * i * v, ks, static_cast<int64_t>(p));           // value ends i.., keys ..i
  move(4 + 4 * i * k, value_offsets + 4 * i * v, static_cast<int64_t>(4 * k));  // key ends i.., value ends ..i
  write_u16(page_, 2, static_cast<uint16_t>(n + 1));
  const uint64_t new_value_offsets = 4 + 4 * (n + 1) * k;
  for (uint64_t j = 0; j <= n; ++j) {
    if (k) {
      uint64_t at = 4 + 4 * j;
      if (j == i) {
        write_u32(page_, at, static_cast<uint32_t>(ks + p + kl));
      } else {
        write_u32(page_, at, static_cast<uint32_t>(read_u32(page_, at) + (j < i ? p : p + kl)));
      }
    }
    if (v) {
      uint64_t at = new_value_offsets + 4 * j;
      if (j == i) {
        write_u32(page_, at, static_cast<uint32_t>(vs + p + kl + vl));
      } else {
        write_u32(page_, at, static_cast<uint32_t>(read_u32(page_, at) + (j < i ? p + kl : p + kl + vl)));
      }
    }
  }
}

void LeafEditor::remove(uint64_t i) {
  LeafReader leaf(page_, key_width_, value_width_);
  const uint64_t n = leaf.num_pairs();
  BR_ASSERT(i < n, "assertion failed: i < num_pairs");
  BR_ASSERT(n > 1, "assertion failed: num_pairs > 1");
  const uint64_t k = width_flag(key_width_);
  const uint64_t v = width_flag(value_width_);
  const uint64_t p = 4 * k + 4 * v;
  const uint64_t total = leaf.total_length();
  const ByteRange key = leaf.key_range(i);
  const ByteRange value = *leaf.value_range(i);
  const uint64_t kl = key.end - key.start;
  const uint64_t vl = value.end - value.start;
  const uint64_t value_offsets = 4 + 4 * n * k;
  // From the front towards the tail, every section moves towards the start of the page.
  auto back = [](uint64_t d) { return -static_cast<int64_t>(d); };
  move(4 + 4 * (i + 1) * k, value_offsets + 4 * i * v, back(4 * k));  // key ends i+1.., value ends ..i
  move(value_offsets + 4 * (i + 1) * v, key.start, back(p));          // value ends i+1.., keys ..i
  move(key.end, value.start, back(p + kl));                           // keys i+1.., values ..i
  move(value.end, total, back(p + kl + vl));                          // values i+1..
  write_u16(page_, 2, static_cast<uint16_t>(n - 1));
  const uint64_t new_value_offsets = 4 + 4 * (n - 1) * k;
  for (uint64_t j = 0; j + 1 < n; ++j) {
    if (k) {
      uint64_t at = 4 + 4 * j;
      write_u32(page_, at, static_cast<uint32_t>(read_u32(page_, at) - (j < i ? p : p + kl)));
    }
    if (v) {
      uint64_t at = new_value_offsets + 4 * j;
      write_u32(page_, at, static_cast<uint32_t>(read_u32(page_, at) - (j < i ? p + kl : p + kl + vl)));
    }
  }
}

BranchEditor::BranchEditor(std::span<uint8_t> page) : page_(page) {
  BR_ASSERT(!page.empty() && page[0] == BRANCH, "assertion `left == right` failed: a branch page was expected.");
}

void BranchEditor::set_child(uint64_t i, PageNumber page, Checksum checksum) {
  uint64_t n = read_u16(page_, 2);
  BR_ASSERT(i <= n, "Branch child index out of range.");
  write_checksum(page_, 8 + 16 * i, checksum);
  write_u64(page_, 24 + 16 * n + 8 * i, page.to_le_u64());
}

// ---- Guards --------------------------------------------------------------------------------------------------

TreePin::TreePin(std::shared_ptr<TreeViews> views) : views_(std::move(views)) {
  if (views_) views_->live.fetch_add(1, std::memory_order_relaxed);
}

TreePin& TreePin::operator=(TreePin&& other) noexcept {
  if (this != &other) {
    if (views_) views_->live.fetch_sub(1, std::memory_order_release);
    views_ = std::move(other.views_);
  }
  return *this;
}

TreePin::~TreePin() {
  if (views_) views_->live.fetch_sub(1, std::memory_order_release);
}

namespace {
Bytes memory_of(const PageHandle& page) { return page.memory(); }
Bytes memory_of(const WritablePage& page) { return page.memory(); }
Bytes memory_of(const std::vector<uint8_t>& bytes) { return bytes; }
}  // namespace

template <typename Holder>
ValueGuard::ValueGuard(DropAction on_drop, Holder&& holder, ByteRange range, TreePin pin)
    : pin_(std::move(pin)), on_drop_(on_drop), page_(std::forward<Holder>(holder)), range_(range) {
  // The view is taken from the holder in its place inside the guard: it stays there through every move.
  std::visit(
      [&](const auto& held) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
          value_ = memory_of(held).subspan(range.start, range.end - range.start);
        }
      },
      page_);
}

ValueGuard ValueGuard::page_view(PageHandle page, ByteRange range, TreePin pin) {
  return ValueGuard(DropAction::Nothing, std::move(page), range, std::move(pin));
}

ValueGuard ValueGuard::freeing_page_view(PageHandle page, ByteRange range, std::shared_ptr<PageStore> pages) {
  ValueGuard g(DropAction::FreePage, std::move(page), range, TreePin{});
  g.pages_ = std::move(pages);
  return g;
}

ValueGuard ValueGuard::removing_view(WritablePage page, ByteRange range, uint64_t index, TreeTypes types,
                                     TreePin pin) {
  ValueGuard g(DropAction::RemovePair, std::move(page), range, std::move(pin));
  g.index_ = index;
  g.key_width_ = types.key_width;
  g.value_width_ = types.value_width;
  return g;
}

ValueGuard ValueGuard::copy(Bytes value) {
  return ValueGuard(DropAction::Nothing, std::vector<uint8_t>(value.begin(), value.end()), ByteRange{0, value.size()},
                    TreePin{});
}

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this != &other) {
    drop();
    on_drop_ = std::exchange(other.on_drop_, DropAction::Nothing);
    page_ = std::move(other.page_);
    value_ = std::exchange(other.value_, Bytes());
    range_ = other.range_;
    key_width_ = other.key_width_;
    value_width_ = other.value_width_;
    index_ = other.index_;
    pages_ = std::move(other.pages_);
    pin_ = std::move(other.pin_);
  }
  return *this;
}

void ValueGuard::run_drop_action() {
  switch (std::exchange(on_drop_, DropAction::Nothing)) {
    case DropAction::Nothing:
      break;
    case DropAction::FreePage: {
      // The page is let go before it is freed: a freed page must have no holder.
      PageNumber number = std::get<PageHandle>(page_).page_number();
      page_ = std::monostate{};
      value_ = {};
      BR_ASSERT(pages_ != nullptr, "A page-freeing value guard has no page store.");
      pages_->free(number);
      break;
    }
    case DropAction::RemovePair: {
      auto* page = std::get_if<WritablePage>(&page_);
      BR_ASSERT(page != nullptr, "A pair-removing value guard does not hold a writable page.");
      LeafEditor(page->memory_mut(), key_width_, value_width_).remove(index_);
      break;
    }
  }
}

void ValueGuard::drop() {
  run_drop_action();
  page_ = std::monostate{};
  value_ = {};
  pages_.reset();
  pin_ = TreePin{};
}

}  // namespace velk::tree_store
