#include "velk/tree_store/btree.h"

#include "base/fatal.h"

namespace velk::tree_store {

base::Result<std::optional<ValueGuard>, StorageError> find_value(PageStore& pages, PageHandle root,
                                                                 const TreeTypes& types, Bytes key,
                                                                 bool skip_write_buffer, TreePin pin) {
  PageHandle page = std::move(root);
  for (;;) {
    Bytes mem = page.memory();
    BR_ASSERT(mem.size() >= 4, "A B-tree page is shorter than its header.");
    if (mem[0] == LEAF) {
      LeafReader leaf(mem, types.key_width, types.value_width);
      auto [position, found] = leaf.find_position(types.order, key);
      if (!found) return std::optional<ValueGuard>();
      ByteRange range = *leaf.value_range(position);
      return std::optional<ValueGuard>(ValueGuard::page_view(std::move(page), range, std::move(pin)));
    }
    if (mem[0] != BRANCH) base::fatal("internal error: entered unreachable code");
    PageNumber child = BranchReader(mem, types.key_width).find_child(types.order, key).second;
    // The parent is released once the child is in hand; a lent child keeps the reader's owner the parent held.
    PageHandle next = BR_TRY(pages.get_page(child, skip_write_buffer ? PageHint::Clean : PageHint::None));
    next.take_owner(std::move(page));
    page = std::move(next);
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
