#include "velk/tree_store/btree.h"

#include "base/fatal.h"

namespace velk::tree_store {

base::Result<std::optional<ValueGuard>, StorageError> find_value(PageStore& pages, PageHandle root,
                                                                 const TreeTypes& types, Bytes key,
                                                                 bool skip_write_buffer, TreePin pin) {
  // `page` holds what keeps `mem` in place: the page's own handle, or, below a lent page, the lent page the descent
  // last held, whose owner keeps every page of the snapshot unchanged. Committed pages the store lends are looked
  // at where they lie, with no handle of their own until the leaf's value needs one.
  PageHandle page = std::move(root);
  Bytes mem = page.memory();
  PageNumber number = page.page_number();
  bool viewed = false;  // mem is a lent page below `page`
  // The store's committed pages, asked for at the first lent parent: the views of the levels below cost no calls.
  std::optional<CommittedPages> committed;
  // Off for the step after a descent that moved: it stopped where only the step below can go on.
  bool descend = true;
  uint64_t depth = 0;  // child pointers followed from the root
  for (;;) {
    if (mem.size() < 4 || (mem[0] != LEAF && mem[0] != BRANCH)) return base::Err(not_a_tree_page(number));
    if (mem[0] == LEAF) {
      const std::optional<ByteRange> range =
          LeafReader(mem, types.key_width, types.value_width).find_value_range(types.order, key);
      if (!range) return std::optional<ValueGuard>();
      // The guard goes straight into the answer (no optional of its own to move it out of).
      if (!viewed) return ValueGuard::page_view(std::move(page), *range, std::move(pin));
      PageHandle leaf = PageHandle::lent(mem, number);
      leaf.take_owner(std::move(page));
      return ValueGuard::page_view(std::move(leaf), *range, std::move(pin));
    }
    if (skip_write_buffer && page.is_lent()) {
      if (!committed) committed = pages.committed_pages();
      if (descend && !committed->empty() && descend_committed(*committed, types, key, mem, number, depth)) {
        viewed = true;
        descend = false;
        continue;
      }
    }
    descend = true;
    if (depth == MAX_TREE_DEPTH) return base::Err(tree_too_deep(number));
    ++depth;
    const PageNumber child = BranchReader(mem, types.key_width).find_child(types.order, key).second;
    if (skip_write_buffer && page.is_lent()) {
      const Bytes lent = committed->empty() ? pages.lend_committed(child) : committed->page(child);
      if (!lent.empty()) {
        mem = lent;
        number = child;
        viewed = true;
        continue;
      }
    }
    // The parent is released once the child is in hand; a lent child keeps the reader's owner the parent held.
    PageHandle next = BR_TRY(pages.get_page(child, skip_write_buffer ? PageHint::Clean : PageHint::None));
    next.take_owner(std::move(page));
    page = std::move(next);
    mem = page.memory();
    number = child;
    viewed = false;
  }
}

Btree::Btree(std::shared_ptr<PageStore> pages, std::optional<PageHandle> root_page, bool skip_write_buffer,
             TreeTypes types)
    : pages_(std::move(pages)), root_page_(std::move(root_page)), skip_write_buffer_(skip_write_buffer), types_(types) {}

base::Result<std::optional<ValueGuard>, StorageError> Btree::get(Bytes key) const {
  if (!root_page_) return std::optional<ValueGuard>();
  return find_value(*pages_, *root_page_, types_, key, skip_write_buffer_);
}

}  // namespace velk::tree_store
