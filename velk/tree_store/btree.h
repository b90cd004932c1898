#pragma once
// Point lookups: the descent from a root page to the leaf that holds a key.

#include <memory>
#include <optional>

#include "velk/tree_store/btree_base.h"

namespace velk::tree_store {

// Descends from the given root page. The found value's guard holds the leaf (no copy); `pin` goes with it.
base::Result<std::optional<ValueGuard>, StorageError> find_value(PageStore& pages, PageHandle root,
                                                                 const TreeTypes& types, Bytes key,
                                                                 bool skip_write_buffer, TreePin pin = {});

// The read side of one tree, as a read-only table holds it.
class Btree {
 public:
  // skip_write_buffer: read-only tables of read transactions read committed pages only.
  Btree(std::shared_ptr<PageStore> pages, std::optional<PageHandle> root_page, bool skip_write_buffer,
        TreeTypes types);

  // The value under the key, none when it is absent; an empty tree answers without reading a page.
  base::Result<std::optional<ValueGuard>, StorageError> get(Bytes key) const;

 private:
  std::shared_ptr<PageStore> pages_;
  std::optional<PageHandle> root_page_;
  bool skip_write_buffer_;
  TreeTypes types_;
};

}  // namespace velk::tree_store
