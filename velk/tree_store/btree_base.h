#pragma once
// B-tree page formats of the store: leaf and branch pages, their readers, builders, sequential writers and
// in-place editors, key comparison, and the value guard through which tree operations hand out bytes.
//
// Leaf:   [1][-][n:u16] [key ends: u32 x n]? [value ends: u32 x n]? [keys...][values...]
// Branch: [2][-][n:u16][----] [child checksums: 16 x (n+1)] [child pages: u64 x (n+1)] [key ends: u32 x n]? [keys]
// End offsets are absolute page offsets; they exist only for variable-width keys or values.

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.h"
#include "base/result.h"
#include "velk/tree_store/page_access.h"

namespace velk::tree_store {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;

// How a tree orders its keys.
enum class KeyOrder : uint8_t {
  Bytes,         // unsigned bytewise, a prefix sorts first (fixed byte arrays, byte strings)
  Utf8,          // as Bytes, but both keys must be valid UTF-8 (table names)
  FreedTreeKey,  // transaction id, then page list index: two little-endian u64, 16 bytes
  U64,           // one little-endian u64, 8 bytes (savepoint ids)
};

// The key and value shape of one tree; a width of none means variable width.
struct TreeTypes {
  std::optional<uint64_t> key_width;
  std::optional<uint64_t> value_width;
  KeyOrder order = KeyOrder::Bytes;
};

inline constexpr TreeTypes TABLE_TREE_TYPES{std::nullopt, std::nullopt, KeyOrder::Utf8};
inline constexpr TreeTypes FREED_TREE_TYPES{16, std::nullopt, KeyOrder::FreedTreeKey};
inline constexpr TreeTypes SAVEPOINT_TREE_TYPES{8, std::nullopt, KeyOrder::U64};
inline constexpr TreeTypes SAVED_CHUNK_TYPES{12, std::nullopt, KeyOrder::Bytes};
inline constexpr TreeTypes SAVED_REGION_TYPES{16, std::nullopt, KeyOrder::Bytes};
inline constexpr TreeTypes SAVED_REGION_DIRTINESS_TYPES{16, 1, KeyOrder::Bytes};

std::strong_ordering compare_keys(KeyOrder order, Bytes a, Bytes b);

// The most child pointers a walk follows from a root before it takes the tree for damaged. Every branch has two
// children or more, and all leaves of a tree lie at the same depth (a tree grows a level only at its root, and a
// branch left with one child hands it to a neighbour of its own level), so leaves 64 levels down would number 2^64:
// more blocks than page numbers can name (20-bit regions and indices, 5-bit orders). A walk that would go deeper is
// going round a cycle of child pointers, or down a chain no edit makes.
inline constexpr uint64_t MAX_TREE_DEPTH = 64;
// What a walk answers when a child pointer of `branch` would take it past MAX_TREE_DEPTH.
StorageError tree_too_deep(PageNumber branch);
// What a walk answers for a page a child pointer or root names that is neither a leaf nor a branch: a damaged
// pointer may name any block of the store, a free one or another kind of page.
StorageError not_a_tree_page(PageNumber page);

// Little-endian field access shared by the page code. The reads are inline: a lookup makes several per page.
inline uint16_t read_u16(Bytes b, uint64_t at) {
  BR_ASSERT(at + 2 <= b.size(), "Page field lies outside the page.");
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t read_u32(Bytes b, uint64_t at) {
  BR_ASSERT(at + 4 <= b.size(), "Page field lies outside the page.");
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t read_u64(Bytes b, uint64_t at) {
  BR_ASSERT(at + 8 <= b.size(), "Page field lies outside the page.");
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
Checksum read_checksum(Bytes bytes, uint64_t at);
void write_u16(std::span<uint8_t> bytes, uint64_t at, uint16_t value);
void write_u32(std::span<uint8_t> bytes, uint64_t at, uint32_t value);
void write_u64(std::span<uint8_t> bytes, uint64_t at, uint64_t value);
void write_checksum(std::span<uint8_t> bytes, uint64_t at, Checksum value);

// Bytes a leaf of n pairs with the given key and value byte totals needs.
uint64_t leaf_bytes(uint64_t n, uint64_t key_bytes, uint64_t value_bytes, std::optional<uint64_t> key_width,
                    std::optional<uint64_t> value_width);
// Bytes a branch of n keys (n + 1 children) with the given key byte total needs.
uint64_t branch_bytes(uint64_t n, uint64_t key_bytes, std::optional<uint64_t> key_width);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class LeafReader {
 public:
  // Inline, as the readers below: a point read makes one per tree level.
  LeafReader(Bytes page, std::optional<uint64_t> key_width, std::optional<uint64_t> value_width)
      : page_(page), key_width_(key_width), value_width_(value_width), num_pairs_(read_u16(page, 2)) {}

  uint64_t num_pairs() const { return num_pairs_; }
  Bytes key(uint64_t i) const;
  ByteRange key_range(uint64_t i) const;
  std::optional<uint64_t> value_end(uint64_t i) const;
  std::optional<ByteRange> value_range(uint64_t i) const;
  struct Entry {
    Bytes key;
    Bytes value;
  };
  std::optional<Entry> entry(uint64_t i) const;
  Entry last_entry() const;
  // End of the last value: the leading bytes in use (4 for a leaf without pairs).
  uint64_t total_length() const;
  // Key and value bytes of pairs a..b-1, offset entries not counted.
  uint64_t pairs_length(uint64_t a, uint64_t b) const;
  // (position, found): where the key is, or where it would be inserted.
  std::pair<uint64_t, bool> find_position(KeyOrder order, Bytes query) const;
  // Where the query's value lies (value_range of its position), none when the leaf does not hold the query.
  std::optional<ByteRange> find_value_range(KeyOrder order, Bytes query) const;

 private:
  uint64_t key_start(uint64_t i) const;
  uint64_t key_end(uint64_t i) const;
  uint64_t key_data_start() const;
  uint64_t checked(uint64_t offset) const;

  Bytes page_;
  std::optional<uint64_t> key_width_;
  std::optional<uint64_t> value_width_;
  uint64_t num_pairs_;
};

class BranchReader {
 public:
  BranchReader(Bytes page, std::optional<uint64_t> key_width)
      : page_(page), key_width_(key_width), num_keys_(read_u16(page, 2)) {}

  uint64_t num_keys() const { return num_keys_; }
  std::optional<Bytes> key(uint64_t i) const;
  // Inline: a branch's copy and the commit's checksum pass read every child.
  Checksum child_checksum(uint64_t i) const {
    BR_ASSERT(i <= num_keys_, "Branch child index out of range.");
    return Checksum{read_u64(page_, 8 + 16 * i), read_u64(page_, 16 + 16 * i)};
  }
  PageNumber child_page_number(uint64_t i) const {
    BR_ASSERT(i <= num_keys_, "Branch child index out of range.");
    return PageNumber::from_le_u64(read_u64(page_, 8 + 16 * (num_keys_ + 1) + 8 * i));
  }
  std::optional<PageNumber> child_page(uint64_t i) const;
  // The child that covers the query (equal goes left) and its page.
  std::pair<uint64_t, PageNumber> find_child(KeyOrder order, Bytes query) const;
  // End of the last key: the leading bytes in use.
  uint64_t total_length() const;

 private:
  uint64_t key_end(uint64_t i) const;
  Bytes page_;
  std::optional<uint64_t> key_width_;
  uint64_t num_keys_;
};

// Follows a point read's key down the committed branch pages `committed` lends, from the branch page `mem` (page
// `number`): `mem` and `number` become the first page reached that is not such a branch, or the branch whose child
// it does not lend or whose keys it cannot search in place. For trees of 8, 12 or 16-byte keys in byte order (else
// nothing moves); a descent costs one call, not several per level. Answers whether it moved. `depth` counts the
// child pointers followed from the root: the descent adds those it follows and stops, without moving on, at a
// branch MAX_TREE_DEPTH down, for the caller's own step to answer tree_too_deep.
bool descend_committed(const CommittedPages& committed, const TreeTypes& types, Bytes query, Bytes& mem,
                       PageNumber& number, uint64_t& depth);
// The same from the root.
inline bool descend_committed(const CommittedPages& committed, const TreeTypes& types, Bytes query, Bytes& mem,
                              PageNumber& number) {
  uint64_t depth = 0;
  return descend_committed(committed, types, query, mem, number, depth);
}

// Writes the pairs of one new leaf in order; the page must be exactly provisioned.
class LeafWriter {
 public:
  LeafWriter(std::span<uint8_t> page, std::optional<uint64_t> key_width, std::optional<uint64_t> value_width,
             uint64_t num_pairs, uint64_t provisioned_key_bytes);
  void append(Bytes key, Bytes value);
  void finish() const;

 private:
  uint64_t key_data_start() const;
  std::span<uint8_t> page_;
  std::optional<uint64_t> key_width_;
  std::optional<uint64_t> value_width_;
  uint64_t num_pairs_;
  uint64_t provisioned_key_bytes_;
  uint64_t written_ = 0;
  uint64_t key_cursor_ = 0;
  uint64_t value_cursor_ = 0;
};

class BranchWriter {
 public:
  BranchWriter(std::span<uint8_t> page, std::optional<uint64_t> key_width, uint64_t num_keys);
  void write_first_child(PageNumber page, Checksum checksum);
  void write_key(Bytes key, PageNumber page, Checksum checksum, uint64_t n);
  void finish() const;

 private:
  std::span<uint8_t> page_;
  std::optional<uint64_t> key_width_;
  uint64_t num_keys_;
  uint64_t written_ = 0;
  uint64_t key_cursor_ = 0;
};

// Collects references to pairs and writes them into one or two new leaves. The referenced bytes must outlive it.
class LeafBuilder {
 public:
  LeafBuilder(PageStore& pages, uint64_t expected_pairs, std::optional<uint64_t> key_width,
              std::optional<uint64_t> value_width);
  void push(Bytes key, Bytes value);
  void push_all_except(const LeafReader& leaf, std::optional<uint64_t> except);
  uint64_t len() const { return pairs_.size(); }
  uint64_t bytes_needed() const;
  bool should_split() const;
  base::Result<WritablePage, StorageError> build() const;
  struct Split {
    WritablePage first;
    Bytes separator;  // the first page's last key
    WritablePage second;
    uint64_t first_pairs;
  };
  base::Result<Split, StorageError> build_in_two() const;

 private:
  base::Result<WritablePage, StorageError> build_range(uint64_t from, uint64_t to, uint64_t key_bytes,
                                                        uint64_t value_bytes) const;
  PageStore& pages_;
  std::optional<uint64_t> key_width_;
  std::optional<uint64_t> value_width_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  uint64_t total_key_bytes_ = 0;
  uint64_t total_value_bytes_ = 0;
};

class BranchBuilder {
 public:
  BranchBuilder(PageStore& pages, uint64_t expected_children, std::optional<uint64_t> key_width);
  void add_child(PageNumber page, Checksum checksum);
  void add_key(Bytes key);
  void push_all(const BranchReader& branch);
  void replace_child(uint64_t i, PageNumber page, Checksum checksum);
  uint64_t num_children() const { return children_.size(); }
  uint64_t num_keys() const { return keys_.size(); }
  std::pair<PageNumber, Checksum> child(uint64_t i) const { return children_[i]; }
  bool should_split() const;
  base::Result<WritablePage, StorageError> build() const;
  struct Split {
    WritablePage first;
    Bytes middle;  // belongs to neither page
    WritablePage second;
  };
  base::Result<Split, StorageError> build_in_two() const;

 private:
  base::Result<WritablePage, StorageError> build_range(uint64_t first_key, uint64_t end_key,
                                                        uint64_t key_bytes) const;
  PageStore& pages_;
  std::optional<uint64_t> key_width_;
  std::vector<std::pair<PageNumber, Checksum>> children_;
  std::vector<Bytes> keys_;
  uint64_t total_key_bytes_ = 0;
};

// In-place changes to a leaf allocated since the last commit. The results equal what LeafBuilder writes.
class LeafEditor {
 public:
  LeafEditor(std::span<uint8_t> page, std::optional<uint64_t> key_width, std::optional<uint64_t> value_width);
  // page: the whole page (2^order x page size bytes).
  static bool fits_in_place(Bytes page, uint8_t page_order, uint64_t i, bool overwrite, uint64_t key_len,
                            uint64_t value_len, std::optional<uint64_t> key_width,
                            std::optional<uint64_t> value_width);
  void insert(uint64_t i, bool overwrite, Bytes key, Bytes value);
  void remove(uint64_t i);
  void shift_value_end(uint64_t i, int64_t delta);

 private:
  void move(uint64_t from, uint64_t to, int64_t delta);
  std::span<uint8_t> page_;
  std::optional<uint64_t> key_width_;
  std::optional<uint64_t> value_width_;
};

class BranchEditor {
 public:
  explicit BranchEditor(std::span<uint8_t> page);
  void set_child(uint64_t i, PageNumber page, Checksum checksum);

 private:
  std::span<uint8_t> page_;
};

// Counts the views a write transaction's tree has handed out that may read or hold one of its changeable pages.
// A tree edit while one is alive would take a page writable under a live read handle; edits refuse to start
// instead, whichever page the edit would reach.
struct TreeViews {
  std::atomic<uint64_t> live{0};
};

class TreePin {
 public:
  TreePin() = default;
  explicit TreePin(std::shared_ptr<TreeViews> views);
  TreePin(TreePin&& other) noexcept = default;
  TreePin& operator=(TreePin&& other) noexcept;
  ~TreePin();

 private:
  std::shared_ptr<TreeViews> views_;
};

// One value (or key) found in or removed from a page, with the deferred action its drop runs.
//
// The guard keeps the view of its bytes beside what holds them (a page handle, a writable page or a copy): each
// holder keeps its bytes at one place when moved, so the view stays valid, and moving or reading a guard (which a
// point read does several times on its way out) touches neither the page nor its holder.
class ValueGuard {
 public:
  enum class DropAction : uint8_t { Nothing, FreePage, RemovePair };

  static ValueGuard page_view(PageHandle page, ByteRange range, TreePin pin = {});
  static ValueGuard freeing_page_view(PageHandle page, ByteRange range, std::shared_ptr<PageStore> pages);
  static ValueGuard removing_view(WritablePage page, ByteRange range, uint64_t index, TreeTypes types,
                                  TreePin pin);
  static ValueGuard copy(Bytes value);

  ValueGuard(ValueGuard&& other) noexcept
      : pin_(std::move(other.pin_)),
        pages_(std::move(other.pages_)),
        on_drop_(std::exchange(other.on_drop_, DropAction::Nothing)),
        page_(std::move(other.page_)),
        value_(std::exchange(other.value_, Bytes())),
        range_(other.range_),
        key_width_(other.key_width_),
        value_width_(other.value_width_),
        index_(other.index_) {}
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;
  ~ValueGuard() {
    if (on_drop_ != DropAction::Nothing) run_drop_action();
  }

  Bytes value() const { return value_; }
  DropAction on_drop() const { return on_drop_; }

 private:
  ValueGuard() = default;
  template <typename Holder>
  ValueGuard(DropAction on_drop, Holder&& holder, ByteRange range, TreePin pin);
  // Runs the drop action once and leaves the guard holding nothing.
  void run_drop_action();
  void drop();

  // Declared first, so a guard going away lets go of its page before its page store and its pin.
  TreePin pin_;
  std::shared_ptr<PageStore> pages_;
  DropAction on_drop_ = DropAction::Nothing;
  std::variant<std::monostate, PageHandle, WritablePage, std::vector<uint8_t>> page_;
  Bytes value_;  // inside what page_ holds
  ByteRange range_;
  std::optional<uint64_t> key_width_;
  std::optional<uint64_t> value_width_;
  uint64_t index_ = 0;
};

}  // namespace velk::tree_store
