/*
 * Inserts into and deletes from a B-tree by replacing pages from the leaf up to the root. TreeEdit
 * descends recursively, and each level hands its parent an outcome that says which page now stands
 * in the child's place and whether the child split, emptied or became too small; the parent then
 * patches itself or is rebuilt. Pages not yet committed may be changed where they are, others are
 * copied and their numbers put on the freed list. Every page written gets PENDING_CHECKSUM in its
 * parent or root. MutableTree runs one edit at a time under its locks, stores the new root only on
 * success, and refuses further work after an error.
 */
#include "velk/tree_store/btree_mutator.h"

#include <algorithm>
#include <tuple>

#include "base/fatal.h"
#include "velk/tree_store/btree.h"

namespace velk::tree_store {
namespace {

// Copies bytes out of a page, so that a separator passed up to the parent does not depend on the
// page or builder it came from.
std::vector<uint8_t> owned(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Gives up a read handle before its page is freed or taken for writing.
void drop(PageHandle& page) { PageHandle released = std::move(page); }

// Also used when the key was not found: the page's own number and checksum go back, with no guard
// beside them, and that missing guard tells the parent to change nothing.
DeleteOutcome replaced(PageNumber page, Checksum checksum) {
  DeleteOutcome out;
  out.kind = DeleteOutcome::Kind::Replaced;
  out.page = page;
  out.checksum = checksum;
  return out;
}

using DeleteStep = std::pair<DeleteOutcome, std::optional<ValueGuard>>;

}  // namespace

bool EditFailure::failed() const {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

std::optional<StorageError> EditFailure::error() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller never reads the error outside the lock.
  return error_;
}

void EditFailure::record(const StorageError& error) {
  std::lock_guard lock(mutex_);
  // The first error is kept. Later ones do not overwrite it.
  if (!error_) error_ = error;
}

// The freed list belongs to the caller and must outlive the edit. With allow_in_place false, no
// page is patched and every replaced page lands on that list.
TreeEdit::TreeEdit(std::shared_ptr<PageStore> pages, std::vector<PageNumber>& freed, TreeTypes types,
                   bool allow_in_place, std::shared_ptr<TreeViews> views)
    : pages_(std::move(pages)), freed_(freed), types_(types), allow_in_place_(allow_in_place), views_(std::move(views)) {}

// A page the store can free as uncommitted is gone at once; any other is only recorded, since the
// last commit may still refer to it. Callers give up their own handle first.
void TreeEdit::release_page(PageNumber page) {
  if (allow_in_place_ && pages_->try_free_uncommitted(page)) return;
  freed_.push_back(page);
}

WritableValue TreeEdit::writable_value(WritablePage page, uint64_t pair) {
  // The range is looked up in the finished page, where the value's offset is final, and before the
  // page is moved into the result. The pair must exist, as the lookup is not checked.
  ByteRange range = *LeafReader(page.memory(), types_.key_width, types_.value_width).value_range(pair);
  return WritableValue{std::move(page), range.start, range.end - range.start, TreePin(views_)};
}

// ---- Insert --------------------------------------------------------------------------------------------------

base::Result<InsertOutcome, StorageError> TreeEdit::insert_into(PageHandle page, Checksum checksum, Bytes key,
                                                                Bytes value) {
  // A page without bytes is treated as type 0 instead of being indexed.
  uint8_t type = page.memory().empty() ? 0 : page.memory()[0];
  if (type == LEAF) return insert_leaf(std::move(page), checksum, key, value);
  if (type == BRANCH) return insert_branch(std::move(page), key, value);
  return base::Err(not_a_tree_page(page.page_number()));
}

// Takes one of three ways: a separate leaf beside a page-filling pair, an edit in place when the
// page is uncommitted and has room, or a rebuilt leaf that may split in two. In each case the
// result carries a writable view of the new value.
base::Result<InsertOutcome, StorageError> TreeEdit::insert_leaf(PageHandle page, Checksum checksum, Bytes key,
                                                                Bytes value) {
  const PageNumber number = page.page_number();
  const auto kw = types_.key_width;
  const auto vw = types_.value_width;
  LeafReader leaf(page.memory(), kw, vw);
  const uint64_t n = leaf.num_pairs();
  const auto [i, found] = leaf.find_position(types_.order, key);

  // A pair that fills a page or more is never copied: the new pair gets a leaf of its own beside it.
  if (!found && n == 1 && leaf.total_length() >= pages_->page_size()) {
    LeafBuilder builder(*pages_, 1, kw, vw);
    builder.push(key, value);
    WritablePage fresh = BR_TRY(builder.build());
    InsertOutcome out;
    // The separator is the largest key of the left page: the new key if it sorts first, otherwise
    // the old leaf's only key. The old leaf stays in the tree untouched, so it keeps its number
    // and its checksum and is not released.
    if (i == 0) {
      out.page = fresh.number();
      out.checksum = PENDING_CHECKSUM;
      out.sibling = Sibling{owned(key), number, checksum};
    } else {
      out.page = number;
      out.checksum = checksum;
      out.sibling = Sibling{owned(leaf.key(0)), fresh.number(), PENDING_CHECKSUM};
    }
    out.inserted = writable_value(std::move(fresh), 0);
    return out;
  }

  const bool uncommitted = allow_in_place_ && pages_->uncommitted(number);
  if (uncommitted && LeafEditor::fits_in_place(page.memory(), number.page_order, i, found, key.size(),
                                               value.size(), kw, vw)) {
    // The old value is copied out: the edit overwrites its bytes.
    std::optional<ValueGuard> old;
    if (found) old = ValueGuard::copy(leaf.entry(i)->value);
    // This consumes the read handle, so nothing may go through `leaf` after it.
    WritablePage writable = BR_TRY(pages_->writable_page(std::move(page)));
    LeafEditor(writable.memory_mut(), kw, vw).insert(i, found, key, value);
    InsertOutcome out;
    out.page = number;
    out.checksum = PENDING_CHECKSUM;
    out.old_value = std::move(old);
    out.inserted = writable_value(std::move(writable), i);
    return out;
  }

  LeafBuilder builder(*pages_, n + 1, kw, vw);
  // The new pair goes in front of old pair i, which is skipped if it has the same key. With a, c,
  // e: inserting d (i = 2) gives a, c, d, e, while inserting c (i = 1, found) gives a, new c, e.
  for (uint64_t j = 0; j < n; ++j) {
    if (j == i) builder.push(key, value);
    if (!(found && j == i)) {
      auto e = *leaf.entry(j);
      builder.push(e.key, e.value);
    }
  }
  // A key above all others has i == n, which the loop never reaches. A found key has i < n, so it
  // is not pushed twice.
  if (i == n) builder.push(key, value);

  InsertOutcome out;
  out.checksum = PENDING_CHECKSUM;
  if (builder.should_split()) {
    auto split = BR_TRY(builder.build_in_two());
    out.page = split.first.number();
    out.sibling = Sibling{owned(split.separator), split.second.number(), PENDING_CHECKSUM};
    // Position i counts over both halves. With 3 pairs in the first page, i = 5 becomes pair 2 of
    // the second.
    if (i < split.first_pairs) {
      out.inserted = writable_value(std::move(split.first), i);
    } else {
      out.inserted = writable_value(std::move(split.second), i - split.first_pairs);
    }
  } else {
    WritablePage fresh = BR_TRY(builder.build());
    out.page = fresh.number();
    out.inserted = writable_value(std::move(fresh), i);
  }

  if (found) {
    // The old value still lives in the old leaf: the guard keeps the page readable until it is dropped.
    ByteRange range = *leaf.value_range(i);
    // An uncommitted page is freed by the guard itself when it is dropped, so it must not go on
    // the freed list as well. A committed one is recorded now, and the guard only keeps it
    // readable.
    if (uncommitted) {
      out.old_value = ValueGuard::freeing_page_view(std::move(page), range, pages_);
    } else {
      freed_.push_back(number);
      out.old_value = ValueGuard::page_view(std::move(page), range);
    }
  } else {
    // Nobody needs the old leaf here, but it could not go earlier: the builder read its pairs from
    // this page until the new one was built.
    drop(page);
    release_page(number);
  }
  return out;
}

base::Result<InsertOutcome, StorageError> TreeEdit::insert_branch(PageHandle page, Bytes key, Bytes value) {
  const PageNumber number = page.page_number();
  BranchReader branch(page.memory(), types_.key_width);
  const uint64_t n = branch.num_keys();
  const auto [j, child_number] = branch.find_child(types_.order, key);
  const Checksum child_checksum = branch.child_checksum(j);
  // Bounds the recursion, so a damaged child pointer that leads back up the tree ends in an error
  // instead of an endless descent.
  if (depth_ == MAX_TREE_DEPTH) return base::Err(tree_too_deep(number));
  PageHandle child = BR_TRY(pages_->get_page(child_number, PageHint::None));
  ++depth_;
  // The result is held back until the depth is restored; returning the error straight from this
  // call would leave depth_ one too high.
  auto below = insert_into(std::move(child), child_checksum, key, value);
  --depth_;
  InsertOutcome sub = BR_TRY(std::move(below));

  // Without a split only one child pointer changes and the branch keeps its size, so an
  // uncommitted branch can be patched. Its own bytes have changed, so its checksum becomes pending
  // too.
  if (!sub.sibling && allow_in_place_ && pages_->uncommitted(number)) {
    WritablePage writable = BR_TRY(pages_->writable_page(std::move(page)));
    BranchEditor(writable.memory_mut()).set_child(j, sub.page, sub.checksum);
    sub.page = number;
    sub.checksum = PENDING_CHECKSUM;
    return sub;
  }

  // At most n + 2 children are added: the n + 1 present ones, with child j possibly turned into
  // two.
  BranchBuilder builder(*pages_, n + 3, types_.key_width);
  // A split child puts its separator between its halves, ahead of the key that followed it. For
  // children P, Q, R with keys k0, k1 and Q split into Q1 and Q2 at s, the result is P k0 Q1 s Q2
  // k1 R.
  for (uint64_t c = 0; c <= n; ++c) {
    if (c == j) {
      builder.add_child(sub.page, sub.checksum);
      if (sub.sibling) {
        builder.add_key(sub.sibling->separator);
        builder.add_child(sub.sibling->page, sub.sibling->checksum);
      }
    } else {
      builder.add_child(branch.child_page_number(c), branch.child_checksum(c));
    }
    if (c < n) builder.add_key(*branch.key(c));
  }
  // If this branch outgrows a page as well, its own sibling replaces the child's in `sub`;
  // otherwise the child's has been absorbed and is cleared. A split thus climbs one level at a
  // time, while the old and inserted values pass through unchanged.
  if (builder.should_split()) {
    auto split = BR_TRY(builder.build_in_two());
    Sibling sibling{owned(split.middle), split.second.number(), PENDING_CHECKSUM};
    sub.page = split.first.number();
    sub.sibling = std::move(sibling);
  } else {
    WritablePage fresh = BR_TRY(builder.build());
    sub.page = fresh.number();
    sub.sibling.reset();
  }
  sub.checksum = PENDING_CHECKSUM;
  // Only after the build, because the builder refers to keys inside this page.
  drop(page);
  release_page(number);
  return sub;
}

base::Result<TreeEdit::InsertResult, StorageError> TreeEdit::insert(std::optional<BtreeRoot> root, Bytes key,
                                                                    Bytes value) {
  // The first pair of an empty tree makes a root that is a single leaf.
  if (!root) {
    LeafBuilder builder(*pages_, 1, types_.key_width, types_.value_width);
    builder.push(key, value);
    WritablePage fresh = BR_TRY(builder.build());
    BtreeRoot new_root{fresh.number(), PENDING_CHECKSUM};
    return InsertResult{new_root, std::nullopt, writable_value(std::move(fresh), 0)};
  }
  PageHandle page = BR_TRY(pages_->get_page(root->root, PageHint::None));
  InsertOutcome out = BR_TRY(insert_into(std::move(page), root->checksum, key, value));
  if (!out.sibling) return InsertResult{BtreeRoot{out.page, out.checksum}, std::move(out.old_value), std::move(out.inserted)};
  // The root split: the tree grows by one level.
  BranchBuilder builder(*pages_, 2, types_.key_width);
  builder.add_child(out.page, out.checksum);
  builder.add_key(out.sibling->separator);
  builder.add_child(out.sibling->page, out.sibling->checksum);
  WritablePage fresh = BR_TRY(builder.build());
  return InsertResult{BtreeRoot{fresh.number(), PENDING_CHECKSUM}, std::move(out.old_value), std::move(out.inserted)};
}

namespace {

// The children of a sound branch are all leaves or all branches; a damaged child pointer may name any page.
StorageError children_of_two_levels(PageNumber branch) {
  return StorageError::corrupted("Branch page " + to_string(branch) + " corrupted. Its children are not all leaves " +
                                 "or all branches");
}

}  // namespace

// ---- Delete --------------------------------------------------------------------------------------------------

base::Result<DeleteStep, StorageError> TreeEdit::delete_from(PageHandle page, Checksum checksum, Bytes key) {
  uint8_t type = page.memory().empty() ? 0 : page.memory()[0];
  if (type == LEAF) return delete_leaf(std::move(page), checksum, key);
  if (type == BRANCH) return delete_branch(std::move(page), checksum, key);
  return base::Err(not_a_tree_page(page.page_number()));
}

// Finds the pair and decides by the bytes that would remain whether to remove it in place, rebuild
// the leaf, or leave the rest to the parent. The old page stays readable through the returned
// guard.
base::Result<DeleteStep, StorageError> TreeEdit::delete_leaf(PageHandle page, Checksum checksum, Bytes key) {
  const PageNumber number = page.page_number();
  const auto kw = types_.key_width;
  const auto vw = types_.value_width;
  const uint64_t page_size = pages_->page_size();
  LeafReader leaf(page.memory(), kw, vw);
  const uint64_t n = leaf.num_pairs();
  const auto [i, found] = leaf.find_position(types_.order, key);
  if (!found) return DeleteStep{replaced(number, checksum), std::nullopt};

  // With 4096-byte pages, 2048 bytes or more remaining allow removal in place if the page is
  // uncommitted, and less than 1365 makes the leaf underfull. Anything between, such as 1500, is
  // rebuilt alone, as is a fuller leaf that is already committed.
  const uint64_t remaining = leaf_bytes(n - 1, leaf.pairs_length(0, n) - leaf.pairs_length(i, i + 1), 0, kw, vw);
  const bool in_place = allow_in_place_ && pages_->uncommitted(number);
  const ByteRange range = *leaf.value_range(i);

  if (in_place && n != 1 && remaining >= page_size / 2) {
    // The pair stays in the page until the removed value's guard is dropped.
    WritablePage writable = BR_TRY(pages_->writable_page(std::move(page)));
    // The guard carries out the removal when it is dropped. Its pin counts as a view of the tree
    // until then, so no other edit can start on a page that still holds the pair.
    ValueGuard guard = ValueGuard::removing_view(std::move(writable), range, i, types_, TreePin(views_));
    return DeleteStep{replaced(number, PENDING_CHECKSUM), std::move(guard)};
  }

  DeleteOutcome out;
  if (n == 1) {
    out.kind = DeleteOutcome::Kind::LeafEmptied;
  } else if (remaining < page_size / 3) {
    // No new page is written yet: the parent will merge the remaining pairs, so it gets a handle
    // of the old leaf and the index to leave out.
    out.kind = DeleteOutcome::Kind::LeafUnderfull;
    out.leaf = page;
    out.removed = i;
  } else {
    LeafBuilder builder(*pages_, n - 1, kw, vw);
    builder.push_all_except(leaf, i);
    WritablePage fresh = BR_TRY(builder.build());
    out = replaced(fresh.number(), PENDING_CHECKSUM);
  }
  // The old leaf is dealt with here, by the guard or by the freed list. Callers must not release
  // it again.
  if (in_place) return DeleteStep{std::move(out), ValueGuard::freeing_page_view(std::move(page), range, pages_)};
  freed_.push_back(number);
  return DeleteStep{std::move(out), ValueGuard::page_view(std::move(page), range)};
}

// Turns the rebuilt children into an outcome. A single child needs no branch above it, so no page
// is written and the child itself is passed up. A branch below a third of a page is written all
// the same, and the parent reads it back to merge it.
base::Result<DeleteOutcome, StorageError> TreeEdit::build_outcome(const BranchBuilder& builder) {
  BR_ASSERT(builder.num_children() > 0, "A rebuilt branch has no children.");
  if (builder.num_children() == 1) {
    DeleteOutcome out;
    out.kind = DeleteOutcome::Kind::BranchCollapsed;
    std::tie(out.page, out.checksum) = builder.child(0);
    return out;
  }
  WritablePage fresh = BR_TRY(builder.build());
  DeleteOutcome out = replaced(fresh.number(), PENDING_CHECKSUM);
  if (BranchReader(fresh.memory(), types_.key_width).total_length() < pages_->page_size() / 3) {
    out.kind = DeleteOutcome::Kind::BranchUnderfull;
  }
  return out;
}

base::Result<DeleteStep, StorageError> TreeEdit::delete_branch(PageHandle page, Checksum checksum, Bytes key) {
  using Kind = DeleteOutcome::Kind;
  const PageNumber number = page.page_number();
  const auto kw = types_.key_width;
  const auto vw = types_.value_width;
  BranchReader branch(page.memory(), kw);
  const uint64_t n = branch.num_keys();
  // Plain copies, not bindings: the merge lambdas below capture them.
  const auto found_child = branch.find_child(types_.order, key);
  const uint64_t j = found_child.first;
  const PageNumber child_number = found_child.second;
  BR_ASSERT(j <= n, "Branch child index out of range.");
  if (depth_ == MAX_TREE_DEPTH) return base::Err(tree_too_deep(number));
  PageHandle child = BR_TRY(pages_->get_page(child_number, PageHint::None));
  std::optional<ValueGuard> removed;
  // Declared after the guard: should a merge below fail, the outcome's handle of the old leaf goes before the guard
  // frees that leaf.
  DeleteOutcome sub;
  ++depth_;
  auto below = delete_from(std::move(child), branch.child_checksum(j), key);
  --depth_;
  std::tie(sub, removed) = BR_TRY(std::move(below));
  // No guard means the key was absent, so nothing below changed and this branch goes back as it
  // is.
  if (!removed) return DeleteStep{replaced(number, checksum), std::nullopt};

  if (sub.kind == Kind::Replaced) {
    if (allow_in_place_ && pages_->uncommitted(number)) {
      WritablePage writable = BR_TRY(pages_->writable_page(std::move(page)));
      BranchEditor(writable.memory_mut()).set_child(j, sub.page, sub.checksum);
      return DeleteStep{replaced(number, PENDING_CHECKSUM), std::move(removed)};
    }
    BranchBuilder builder(*pages_, n + 1, kw);
    builder.push_all(branch);
    builder.replace_child(j, sub.page, sub.checksum);
    WritablePage fresh = BR_TRY(builder.build());
    drop(page);
    release_page(number);
    return DeleteStep{replaced(fresh.number(), PENDING_CHECKSUM), std::move(removed)};
  }

  BranchBuilder builder(*pages_, n + 2, kw);
  // The partner is the left neighbour, except for child 0, which takes child 1. For j = 3 that
  // gives q = 2, low = 2 and high = 3: key 2 separates the pair and key 3 follows it. This relies
  // on the branch having at least one key.
  const uint64_t q = j == 0 ? 1 : j - 1;
  const uint64_t low = std::min(j, q);
  const uint64_t high = std::max(j, q);
  // Pages read for the merge stay held until the parent is built: the builders reference their bytes.
  std::optional<PageHandle> neighbour;
  std::optional<PageHandle> underfull;
  std::vector<PageNumber> release_after;

  // Children of this branch in order with child j merged into its neighbour q; `merged` adds q's replacement.
  auto walk = [&](auto&& merged) -> base::Result<void, StorageError> {
    // The key between the two merged children is left out. With A k0 B k1 C k2 D and j = 2, q = 1,
    // the result is A k0 merged k2 D.
    for (uint64_t c = 0; c <= n; ++c) {
      if (c == j) continue;
      if (c != q) {
        builder.add_child(branch.child_page_number(c), branch.child_checksum(c));
        if (c < n) builder.add_key(*branch.key(c));
        continue;
      }
      BR_TRY(merged());
      if (high < n) builder.add_key(*branch.key(high));
    }
    return {};
  };
  // Adds one merged page, or two when its contents no longer fit one page.
  auto add_leaves = [&](const LeafBuilder& leaves) -> base::Result<void, StorageError> {
    // When the merged pairs need two pages, the new separator takes the place of the key that was
    // left out, so the parent keeps its number of children.
    if (leaves.should_split()) {
      auto split = BR_TRY(leaves.build_in_two());
      builder.add_child(split.first.number(), PENDING_CHECKSUM);
      builder.add_key(split.separator);
      builder.add_child(split.second.number(), PENDING_CHECKSUM);
    } else {
      WritablePage fresh = BR_TRY(leaves.build());
      builder.add_child(fresh.number(), PENDING_CHECKSUM);
    }
    return {};
  };
  auto add_branches = [&](const BranchBuilder& branches) -> base::Result<void, StorageError> {
    if (branches.should_split()) {
      auto split = BR_TRY(branches.build_in_two());
      builder.add_child(split.first.number(), PENDING_CHECKSUM);
      builder.add_key(split.middle);
      builder.add_child(split.second.number(), PENDING_CHECKSUM);
    } else {
      WritablePage fresh = BR_TRY(branches.build());
      builder.add_child(fresh.number(), PENDING_CHECKSUM);
    }
    return {};
  };
  // Merged-page builders must outlive the parent's build: the separators they return point into their sources.
  std::optional<LeafBuilder> leaves;
  std::optional<BranchBuilder> branches;

  switch (sub.kind) {
    case Kind::LeafEmptied: {
      // An emptied child goes together with the key after it, or the key before it if it was the
      // last. With n = 3, j = 1 drops key 1 and j = 3 drops key 2.
      const uint64_t dropped_key = j == n ? n - 1 : j;
      for (uint64_t c = 0; c <= n; ++c) {
        if (c != j) builder.add_child(branch.child_page_number(c), branch.child_checksum(c));
      }
      for (uint64_t k = 0; k < n; ++k) {
        if (k != dropped_key) builder.add_key(*branch.key(k));
      }
      break;
    }
    case Kind::LeafUnderfull: {
      neighbour = BR_TRY(pages_->get_page(branch.child_page_number(q), PageHint::None));
      if (neighbour->memory()[0] != LEAF) return base::Err(children_of_two_levels(number));
      LeafReader rest(sub.leaf->memory(), kw, vw);
      LeafReader other(neighbour->memory(), kw, vw);
      if (other.num_pairs() == 1 && other.total_length() >= pages_->page_size()) {
        // A neighbour whose one pair fills a page is never merged with: the leaf is rebuilt alone.
        leaves.emplace(*pages_, rest.num_pairs() - 1, kw, vw);
        leaves->push_all_except(rest, sub.removed);
        WritablePage fresh = BR_TRY(leaves->build());
        // The neighbour is unchanged and stays in the tree, so it is not queued for release.
        builder.push_all(branch);
        builder.replace_child(j, fresh.number(), PENDING_CHECKSUM);
        break;
      }
      leaves.emplace(*pages_, rest.num_pairs() - 1 + other.num_pairs(), kw, vw);
      // Pairs must reach the builder in key order, so whichever leaf lies further left goes first.
      if (j < q) {
        leaves->push_all_except(rest, sub.removed);
        leaves->push_all_except(other, std::nullopt);
      } else {
        leaves->push_all_except(other, std::nullopt);
        leaves->push_all_except(rest, sub.removed);
      }
      BR_TRY(walk([&] { return add_leaves(*leaves); }));
      // Only the neighbour is queued. The old leaf already belongs to the removed value's guard or
      // is on the freed list.
      release_after.push_back(neighbour->page_number());
      break;
    }
    case Kind::BranchUnderfull:
    case Kind::BranchCollapsed: {
      neighbour = BR_TRY(pages_->get_page(branch.child_page_number(q), PageHint::None));
      if (neighbour->memory()[0] != BRANCH) return base::Err(children_of_two_levels(number));
      BranchReader other(neighbour->memory(), kw);
      // The key between the two branches comes down into the merged one, where it separates the
      // last child of the left part from the first child of the right.
      const Bytes separator = *branch.key(low);
      if (sub.kind == Kind::BranchUnderfull) {
        underfull = BR_TRY(pages_->get_page(sub.page, PageHint::None));
        BranchReader small(underfull->memory(), kw);
        branches.emplace(*pages_, small.num_keys() + other.num_keys() + 2, kw);
        branches->push_all(j < q ? small : other);
        branches->add_key(separator);
        branches->push_all(j < q ? other : small);
      } else {
        branches.emplace(*pages_, other.num_keys() + 2, kw);
        // A collapsed branch brings just one child, which joins the end of the neighbour that
        // faces it. A neighbour P k Q on the left with separator s and child X becomes P k Q s X.
        if (j < q) {
          branches->add_child(sub.page, sub.checksum);
          branches->add_key(separator);
          branches->push_all(other);
        } else {
          branches->push_all(other);
          branches->add_key(separator);
          branches->add_child(sub.page, sub.checksum);
        }
      }
      BR_TRY(walk([&] { return add_branches(*branches); }));
      release_after.push_back(neighbour->page_number());
      // An underfull branch was written to a page of its own, which the merge has replaced. For a
      // collapsed one, sub.page is the surviving child and is still in use.
      if (sub.kind == Kind::BranchUnderfull) release_after.push_back(sub.page);
      break;
    }
    case Kind::Replaced:
      break;
  }

  // Merging the only two children into one leaves a single child here, so the collapse moves up to
  // the next level.
  DeleteOutcome out = BR_TRY(build_outcome(builder));
  neighbour.reset();
  underfull.reset();
  for (PageNumber p : release_after) release_page(p);
  drop(page);
  release_page(number);
  return DeleteStep{std::move(out), std::move(removed)};
}

base::Result<TreeEdit::DeleteResult, StorageError> TreeEdit::remove(std::optional<BtreeRoot> root, Bytes key) {
  if (!root) return DeleteResult{std::nullopt, std::nullopt};
  PageHandle page = BR_TRY(pages_->get_page(root->root, PageHint::None));
  DeleteResult result{std::nullopt, std::nullopt};
  // Declared after the result: should the rebuild below fail, the outcome's handle of the old leaf goes before the
  // removed value's guard frees that leaf.
  DeleteOutcome out;
  std::tie(out, result.removed) = BR_TRY(delete_from(std::move(page), root->checksum, key));
  switch (out.kind) {
    // The last pair is gone: result.root stays empty, and so the tree has no root.
    case DeleteOutcome::Kind::LeafEmptied:
      break;
    case DeleteOutcome::Kind::LeafUnderfull: {
      // A root leaf is never merged, however small.
      LeafReader rest(out.leaf->memory(), types_.key_width, types_.value_width);
      LeafBuilder builder(*pages_, rest.num_pairs() - 1, types_.key_width, types_.value_width);
      builder.push_all_except(rest, out.removed);
      WritablePage fresh = BR_TRY(builder.build());
      result.root = BtreeRoot{fresh.number(), PENDING_CHECKSUM};
      break;
    }
    case DeleteOutcome::Kind::Replaced:
    // The root has no neighbour to merge with, so a small branch is accepted as it is. A collapsed
    // one hands over its only child as the new root, and the tree loses a level.
    case DeleteOutcome::Kind::BranchUnderfull:
    case DeleteOutcome::Kind::BranchCollapsed:
      result.root = BtreeRoot{out.page, out.checksum};
      break;
  }
  return result;
}

// ---- MutableTree ---------------------------------------------------------------------------------------------

MutableTree::MutableTree(std::shared_ptr<PageStore> pages, std::shared_ptr<RootSlot> root,
                         std::shared_ptr<FreedPages> freed, std::shared_ptr<EditFailure> failure, TreeTypes types)
    : pages_(std::move(pages)),
      root_(std::move(root)),
      freed_(std::move(freed)),
      failure_(std::move(failure)),
      types_(types) {}

// Edits may overwrite or free pages in place, which would change the bytes under a live guard or
// range. Such a caller is stopped by an assertion, not by an error result.
void MutableTree::check_no_views() const {
  BR_ASSERT(root_->views->live.load(std::memory_order_acquire) == 0,
            "A tree was changed while a value guard or range over its pages was still alive.");
}

base::Result<MutableTree::Inserted, StorageError> MutableTree::insert(Bytes key, Bytes value) {
  // After a failed edit the tree may be partly changed, so later operations return the recorded
  // error without touching a page.
  if (auto error = failure_->error()) return base::Err(*error);
  check_no_views();
  // insert and remove both take the freed list's lock before the root's. Keep that order, as
  // mixing it could deadlock.
  std::lock_guard freed_lock(freed_->mutex);
  std::lock_guard root_lock(root_->mutex);
  TreeEdit edit(pages_, freed_->pages, types_, true, root_->views);
  auto result = edit.insert(root_->root, key, value);
  if (!result) {
    failure_->record(result.error());
    return base::Err(std::move(result).error());
  }
  // Reached only on success; after an error the slot still holds the previous root.
  root_->root = result->root;
  return Inserted{std::move(result->old_value), std::move(result->inserted)};
}

base::Result<std::optional<ValueGuard>, StorageError> MutableTree::remove(Bytes key) {
  if (auto error = failure_->error()) return base::Err(*error);
  check_no_views();
  std::lock_guard freed_lock(freed_->mutex);
  std::lock_guard root_lock(root_->mutex);
  TreeEdit edit(pages_, freed_->pages, types_, true, root_->views);
  auto result = edit.remove(root_->root, key);
  if (!result) {
    failure_->record(result.error());
    return base::Err(std::move(result).error());
  }
  root_->root = result->root;
  // The caller has to drop this guard before the next edit, since a removal in place is finished
  // only then.
  return std::move(result->removed);
}

base::Result<std::optional<ValueGuard>, StorageError> MutableTree::get(Bytes key) {
  if (auto error = failure_->error()) return base::Err(*error);
  // Copies the root under its lock and releases the lock before any page is read. The pin passed
  // along below then makes an edit abort while the found value is held.
  std::optional<BtreeRoot> root = this->root();
  if (!root) return std::optional<ValueGuard>();
  PageHandle page = BR_TRY(pages_->get_page(root->root, PageHint::None));
  return find_value(*pages_, std::move(page), types_, key, false, TreePin(root_->views));
}

std::optional<BtreeRoot> MutableTree::root() const {
  std::lock_guard lock(root_->mutex);
  return root_->root;
}

}  // namespace velk::tree_store
