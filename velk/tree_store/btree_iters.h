#pragma once
// Forward iteration over one B-tree: ranges of entries in key order between two bounds, and a walk that yields
// every page of a tree once, root first. Positions hold their pages (and the path back to the root) by shared
// handle, so the pages stay readable whatever the cache evicts meanwhile.

#include <memory>
#include <optional>
#include <utility>

#include "velk/tree_store/btree_base.h"

namespace velk::tree_store {

// A place in a tree: a pair of a leaf, or the next child to visit of a branch, with the path back to the root.
class TreePosition {
 public:
  enum class Kind : uint8_t { Leaf, Branch };

  // `depth`: the child pointers followed from the root to the page (0 at the root).
  TreePosition(Kind kind, uint64_t index, std::unique_ptr<TreePosition> parent, PageHandle page, TreeTypes types,
               uint64_t depth);

  Kind kind() const { return kind_; }
  uint64_t index() const { return index_; }
  const PageHandle& page() const { return page_; }

  // The walks below go down from a page `depth` pointers below the root, and answer tree_too_deep rather than
  // follow a pointer past MAX_TREE_DEPTH: a cycle of child pointers would otherwise keep them going.
  // The next position forward, none when the tree is exhausted.
  static base::Result<std::optional<TreePosition>, StorageError> advance(TreePosition position, PageStore& pages);
  // The first (or last) entry under the page; `parent` stays at the far end of the new position's chain.
  static base::Result<TreePosition, StorageError> to_edge(PageHandle page, uint64_t depth,
                                                          std::unique_ptr<TreePosition> parent, bool last,
                                                          TreeTypes types, PageStore& pages);
  // An inclusive start bound: (include, position).
  static base::Result<std::pair<bool, TreePosition>, StorageError> seek_from(PageHandle page, uint64_t depth,
                                                                             std::unique_ptr<TreePosition> parent,
                                                                             Bytes key, TreeTypes types,
                                                                             PageStore& pages);
  // An exclusive end bound: (include, position).
  static base::Result<std::pair<bool, TreePosition>, StorageError> seek_before(PageHandle page, uint64_t depth,
                                                                               std::unique_ptr<TreePosition> parent,
                                                                               Bytes key, TreeTypes types,
                                                                               PageStore& pages);
  // The kind of a page a walk reached: Corrupted for a page that is neither a leaf nor a branch.
  static base::Result<Kind, StorageError> kind_of(const PageHandle& page);

 private:

  Kind kind_;
  uint64_t index_;
  uint64_t depth_;
  std::unique_ptr<TreePosition> parent_;
  PageHandle page_;
  TreeTypes types_;
};

struct TreeEntry {
  PageHandle page;
  ByteRange key;
  ByteRange value;
  Bytes key_bytes() const { return page.memory().subspan(key.start, key.end - key.start); }
  Bytes value_bytes() const { return page.memory().subspan(value.start, value.end - value.start); }
};

// The entries of a tree in ascending key order between two bounds; single pass.
class TreeRange {
 public:
  // `views`: given for a tree its write transaction may still change (RootSlot::views); the range and every pair
  // it hands out then keep edits of that tree from starting while they are alive.
  static base::Result<TreeRange, StorageError> all(std::optional<PageNumber> root, TreeTypes types,
                                                   std::shared_ptr<PageStore> pages,
                                                   std::shared_ptr<TreeViews> views = nullptr);
  // Entries with keys >= key.
  static base::Result<TreeRange, StorageError> from_key(std::optional<PageNumber> root, Bytes key, TreeTypes types,
                                                        std::shared_ptr<PageStore> pages,
                                                        std::shared_ptr<TreeViews> views = nullptr);
  // Entries with keys < key.
  static base::Result<TreeRange, StorageError> below_key(std::optional<PageNumber> root, Bytes key, TreeTypes types,
                                                         std::shared_ptr<PageStore> pages,
                                                         std::shared_ptr<TreeViews> views = nullptr);

  // The next entry, none at the end (and on every call after it, and after an error).
  base::Result<std::optional<TreeEntry>, StorageError> next();
  base::Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> next_pair();
  // Gives the range the owner that keeps its snapshot's pages unchanged (see PageHandle::hold): the range and every
  // entry it hands out keep it, so lent pages stay as they were however long they outlive their reader.
  void hold(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

 private:
  TreeRange(std::shared_ptr<PageStore> pages, TreeTypes types, std::shared_ptr<TreeViews> views)
      : pages_(std::move(pages)), types_(types), views_(std::move(views)), pin_(views_) {}
  bool same_leaf() const;
  // Steps the left end; false when the range is over (or failed).
  base::Result<bool, StorageError> step_left();

  std::optional<TreePosition> left_;
  std::optional<TreePosition> right_;
  std::shared_ptr<PageStore> pages_;
  TreeTypes types_;
  std::shared_ptr<TreeViews> views_;
  TreePin pin_;
  std::shared_ptr<const void> owner_;
  bool include_left_ = false;
  bool include_right_ = false;
};

// Every page of a tree exactly once, depth first from left to right, the root first.
class TreePageWalk {
 public:
  static base::Result<TreePageWalk, StorageError> create(PageNumber root, TreeTypes types,
                                                         std::shared_ptr<PageStore> pages);
  base::Result<std::optional<PageNumber>, StorageError> next();

 private:
  explicit TreePageWalk(std::shared_ptr<PageStore> pages) : pages_(std::move(pages)) {}
  std::optional<TreePosition> position_;
  std::shared_ptr<PageStore> pages_;
};

}  // namespace velk::tree_store
