/*
 * Walks a B-tree forward without recursion: a position owns its page and a chain of branches for
 * the walk to come back to, and advancing uses up one position to make the next. Descents to an
 * edge or to a key build the first chain. TreeRange makes two ends this way, then moves only the
 * left one until it meets the right. TreePageWalk takes the same steps from the root and picks out
 * each page's first position.
 */
#include "velk/tree_store/btree_iters.h"

#include "base/fatal.h"

namespace velk::tree_store {

TreePosition::TreePosition(Kind kind, uint64_t index, std::unique_ptr<TreePosition> parent, PageHandle page,
                           TreeTypes types, uint64_t depth)
    : kind_(kind), index_(index), depth_(depth), parent_(std::move(parent)), page_(std::move(page)), types_(types) {}

base::Result<TreePosition::Kind, StorageError> TreePosition::kind_of(const PageHandle& page) {
  Bytes mem = page.memory();
  if (!mem.empty() && mem[0] == LEAF) return Kind::Leaf;
  if (!mem.empty() && mem[0] == BRANCH) return Kind::Branch;
  return base::Err(not_a_tree_page(page.page_number()));
}

// Gives the next place, which may be a branch rather than a pair, so callers loop. In a tree of
// one key and two single-pair leaves, the root at index 0 leads to the first leaf, then the root
// at index 1, then the second leaf, then none.
base::Result<std::optional<TreePosition>, StorageError> TreePosition::advance(TreePosition position,
                                                                              PageStore& pages) {
  if (position.kind_ == Kind::Leaf) {
    LeafReader leaf(position.page_.memory(), position.types_.key_width, position.types_.value_width);
    if (position.index_ + 1 < leaf.num_pairs()) {
      ++position.index_;
      return std::optional<TreePosition>(std::move(position));
    }
    if (!position.parent_) return std::optional<TreePosition>();
    return std::optional<TreePosition>(std::move(*position.parent_));
  }
  BranchReader branch(position.page_.memory(), position.types_.key_width);
  const uint64_t c = position.index_;
  const uint64_t depth = position.depth_;
  // Checked before the child is read: a leaf may lie at MAX_TREE_DEPTH, but a branch there would
  // lead one level too deep.
  if (depth == MAX_TREE_DEPTH) return base::Err(tree_too_deep(position.page_.page_number()));
  PageHandle child = BR_TRY(pages.get_page(branch.child_page_number(c), PageHint::None));
  const TreeTypes types = position.types_;
  std::unique_ptr<TreePosition> parent;
  // A branch stays on the chain only while a later child remains. With 2 keys the children are 0
  // to 2: leaving for child 1 stores index 2, while leaving for child 2 drops the branch and links
  // the child to the branch's own parent.
  if (c < branch.num_keys()) {
    position.index_ = c + 1;
    parent = std::make_unique<TreePosition>(std::move(position));
  } else {
    parent = std::move(position.parent_);
  }
  const Kind kind = BR_TRY(kind_of(child));
  return std::optional<TreePosition>(TreePosition(kind, 0, std::move(parent), std::move(child), types, depth + 1));
}

base::Result<TreePosition, StorageError> TreePosition::to_edge(PageHandle page, uint64_t depth,
                                                               std::unique_ptr<TreePosition> parent, bool last,
                                                               TreeTypes types, PageStore& pages) {
  for (;; ++depth) {
    if (BR_TRY(kind_of(page)) == Kind::Leaf) {
      // An empty leaf gets index 0, since n - 1 would wrap round; TreeRange::next compares the
      // index with the pair count before it reads a pair.
      uint64_t n = LeafReader(page.memory(), types.key_width, types.value_width).num_pairs();
      return TreePosition(Kind::Leaf, last && n > 0 ? n - 1 : 0, std::move(parent), std::move(page), types, depth);
    }
    if (depth == MAX_TREE_DEPTH) return base::Err(tree_too_deep(page.page_number()));
    BranchReader branch(page.memory(), types.key_width);
    const uint64_t child = last ? branch.num_keys() : 0;
    PageHandle next = BR_TRY(pages.get_page(branch.child_page_number(child), PageHint::None));
    // The child is fetched before this step because its number is read from the page, whose handle
    // moves into the chain here. The branch keeps its own depth, so a later advance from it counts
    // levels from the right place.
    parent = std::make_unique<TreePosition>(Kind::Branch, last ? child - 1 : child + 1, std::move(parent),
                                            std::move(page), types, depth);
    page = std::move(next);
  }
}

base::Result<std::pair<bool, TreePosition>, StorageError> TreePosition::seek_from(
    PageHandle page, uint64_t depth, std::unique_ptr<TreePosition> parent, Bytes key, TreeTypes types,
    PageStore& pages) {
  for (;; ++depth) {
    if (BR_TRY(kind_of(page)) == Kind::Leaf) {
      LeafReader leaf(page.memory(), types.key_width, types.value_width);
      const uint64_t n = leaf.num_pairs();
      const uint64_t p = leaf.find_position(types.order, key).first;
      // Past every key of this leaf: stand on its last pair, which the range's first step skips.
      bool include = p < n;
      // In a leaf with keys 10 and 20, seeking 15 gives p = 1, an included pair. Seeking 25 gives
      // p = 2, so the position stays on index 1 but is not included.
      uint64_t index = include ? p : (n > 0 ? n - 1 : 0);
      return std::make_pair(include,
                            TreePosition(Kind::Leaf, index, std::move(parent), std::move(page), types, depth));
    }
    if (depth == MAX_TREE_DEPTH) return base::Err(tree_too_deep(page.page_number()));
    BranchReader branch(page.memory(), types.key_width);
    auto [i, child_number] = branch.find_child(types.order, key);
    PageHandle child = BR_TRY(pages.get_page(child_number, PageHint::None));
    if (i < branch.num_keys()) {
      parent = std::make_unique<TreePosition>(Kind::Branch, i + 1, std::move(parent), std::move(page), types, depth);
    }
    page = std::move(child);
  }
}

base::Result<std::pair<bool, TreePosition>, StorageError> TreePosition::seek_before(
    PageHandle page, uint64_t depth, std::unique_ptr<TreePosition> parent, Bytes key, TreeTypes types,
    PageStore& pages) {
  for (;; ++depth) {
    if (BR_TRY(kind_of(page)) == Kind::Leaf) {
      LeafReader leaf(page.memory(), types.key_width, types.value_width);
      const uint64_t n = leaf.num_pairs();
      const uint64_t p = leaf.find_position(types.order, key).first;
      // The mirror of seek_from: a pair at or past the key is left out, and a leaf whose keys are
      // all smaller ends on its last pair. With keys 50 and 60, a bound of 60 gives index 1
      // excluded, and 70 gives index 1 included.
      bool include = p >= n;
      uint64_t index = include ? (n > 0 ? n - 1 : 0) : p;
      return std::make_pair(include,
                            TreePosition(Kind::Leaf, index, std::move(parent), std::move(page), types, depth));
    }
    if (depth == MAX_TREE_DEPTH) return base::Err(tree_too_deep(page.page_number()));
    BranchReader branch(page.memory(), types.key_width);
    auto [i, child_number] = branch.find_child(types.order, key);
    PageHandle child = BR_TRY(pages.get_page(child_number, PageHint::None));
    // Forward steps never use the chain of a right end; it only mirrors the left end's.
    if (i > 0) {
      parent = std::make_unique<TreePosition>(Kind::Branch, i - 1, std::move(parent), std::move(page), types, depth);
    }
    page = std::move(child);
  }
}

// ---- TreeRange -----------------------------------------------------------------------------------------------

base::Result<TreeRange, StorageError> TreeRange::all(std::optional<PageNumber> root, TreeTypes types,
                                                     std::shared_ptr<PageStore> pages,
                                                     std::shared_ptr<TreeViews> views) {
  TreeRange range(std::move(pages), types, std::move(views));
  // An empty tree leaves both ends unset and include_left_ false, so next finds nothing to step
  // and reports the end.
  if (!root) return range;
  PageHandle first = BR_TRY(range.pages_->get_page(*root, PageHint::None));
  range.left_ = BR_TRY(TreePosition::to_edge(std::move(first), 0, nullptr, false, types, *range.pages_));
  PageHandle second = BR_TRY(range.pages_->get_page(*root, PageHint::None));
  range.right_ = BR_TRY(TreePosition::to_edge(std::move(second), 0, nullptr, true, types, *range.pages_));
  range.include_left_ = range.include_right_ = true;
  return range;
}

// The key is read only during the descent: the range keeps positions, not the key, so the caller's
// bytes need not outlive this call.
base::Result<TreeRange, StorageError> TreeRange::from_key(std::optional<PageNumber> root, Bytes key, TreeTypes types,
                                                          std::shared_ptr<PageStore> pages,
                                                     std::shared_ptr<TreeViews> views) {
  TreeRange range(std::move(pages), types, std::move(views));
  if (!root) return range;
  PageHandle first = BR_TRY(range.pages_->get_page(*root, PageHint::None));
  auto [include, left] = BR_TRY(TreePosition::seek_from(std::move(first), 0, nullptr, key, types, *range.pages_));
  range.left_ = std::move(left);
  range.include_left_ = include;
  PageHandle second = BR_TRY(range.pages_->get_page(*root, PageHint::None));
  range.right_ = BR_TRY(TreePosition::to_edge(std::move(second), 0, nullptr, true, types, *range.pages_));
  range.include_right_ = true;
  return range;
}

base::Result<TreeRange, StorageError> TreeRange::below_key(std::optional<PageNumber> root, Bytes key,
                                                           TreeTypes types, std::shared_ptr<PageStore> pages,
                                                           std::shared_ptr<TreeViews> views) {
  TreeRange range(std::move(pages), types, std::move(views));
  if (!root) return range;
  PageHandle first = BR_TRY(range.pages_->get_page(*root, PageHint::None));
  range.left_ = BR_TRY(TreePosition::to_edge(std::move(first), 0, nullptr, false, types, *range.pages_));
  range.include_left_ = true;
  PageHandle second = BR_TRY(range.pages_->get_page(*root, PageHint::None));
  auto [include, right] = BR_TRY(TreePosition::seek_before(std::move(second), 0, nullptr, key, types, *range.pages_));
  range.right_ = std::move(right);
  range.include_right_ = include;
  return range;
}

// Indexes can be compared only within one leaf. While the left end stands on a branch or in an
// earlier leaf, the right bound does not apply yet.
bool TreeRange::same_leaf() const {
  return left_ && right_ && left_->kind() == TreePosition::Kind::Leaf &&
         right_->kind() == TreePosition::Kind::Leaf && left_->page().page_number() == right_->page().page_number();
}

base::Result<bool, StorageError> TreeRange::step_left() {
  if (!left_) return false;
  TreePosition position = std::move(*left_);
  // Emptied before the step that can fail, so after an error the range has no left end and later
  // calls to next report the end.
  left_.reset();
  left_ = BR_TRY(TreePosition::advance(std::move(position), *pages_));
  return left_.has_value();
}

base::Result<std::optional<TreeEntry>, StorageError> TreeRange::next() {
  // This must come before the step. If the right end is pair 2 of a 3-pair leaf and that pair was
  // just handed out, stepping would carry the left end out of the leaf, past the bound, and the
  // test in the loop would no longer see both ends in one leaf.
  if (same_leaf()) {
    if (left_->index() > right_->index()) return std::optional<TreeEntry>();
    if (left_->index() == right_->index() && (!include_left_ || !include_right_)) return std::optional<TreeEntry>();
  }
  if (!include_left_) {
    if (!BR_TRY(step_left())) return std::optional<TreeEntry>();
  } else if (!left_) {
    return std::optional<TreeEntry>();
  }
  for (;;) {
    // Asked again after each step, as the left end may just have entered the right end's leaf.
    // With an excluded right index of 0, nothing of that leaf is handed out.
    if (same_leaf()) {
      if (left_->index() > right_->index()) return std::optional<TreeEntry>();
      if (left_->index() == right_->index() && !include_right_) return std::optional<TreeEntry>();
    }
    include_left_ = false;
    if (left_->kind() == TreePosition::Kind::Leaf) {
      LeafReader leaf(left_->page().memory(), types_.key_width, types_.value_width);
      if (left_->index() < leaf.num_pairs()) {
        // The entry gets its own handle because the next call may move the left end off this page;
        // the owner is attached to that copy.
        PageHandle page = left_->page();
        page.hold(owner_);
        return std::optional<TreeEntry>(
            TreeEntry{std::move(page), leaf.key_range(left_->index()), *leaf.value_range(left_->index())});
      }
    }
    if (!BR_TRY(step_left())) return std::optional<TreeEntry>();
  }
}

// Key and value become separate guards over the same page, each with its own pin on the views, so
// either may be dropped before the other.
base::Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> TreeRange::next_pair() {
  std::optional<TreeEntry> entry = BR_TRY(next());
  if (!entry) return std::optional<std::pair<ValueGuard, ValueGuard>>();
  return std::optional<std::pair<ValueGuard, ValueGuard>>(
      std::in_place, ValueGuard::page_view(entry->page, entry->key, TreePin(views_)),
      ValueGuard::page_view(entry->page, entry->value, TreePin(views_)));
}

// ---- TreePageWalk --------------------------------------------------------------------------------------------

base::Result<TreePageWalk, StorageError> TreePageWalk::create(PageNumber root, TreeTypes types,
                                                              std::shared_ptr<PageStore> pages) {
  TreePageWalk walk(std::move(pages));
  PageHandle page = BR_TRY(walk.pages_->get_page(root, PageHint::None));
  const TreePosition::Kind kind = BR_TRY(TreePosition::kind_of(page));
  walk.position_.emplace(kind, 0, nullptr, std::move(page), types, 0);
  return walk;
}

// A leaf is passed pair by pair: one with 3 pairs is reported at index 0, and the loop skips
// indexes 1 and 2. A branch taken back from the chain has index 1 or more, so it is not reported
// twice.
base::Result<std::optional<PageNumber>, StorageError> TreePageWalk::next() {
  // A page is reported when its position is first made (index 0) and never again.
  while (position_) {
    TreePosition position = std::move(*position_);
    position_.reset();
    const PageNumber number = position.page().page_number();
    const bool first = position.index() == 0;
    // The step comes before the report, so an error in going on from a page is returned in place
    // of its number, and the walk is then over.
    position_ = BR_TRY(TreePosition::advance(std::move(position), *pages_));
    if (first) return std::optional<PageNumber>(number);
  }
  return std::optional<PageNumber>();
}

}  // namespace velk::tree_store
