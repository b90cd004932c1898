#pragma once
// The tree of table definitions (keys: table names, values: stored TableDefinitions) and the commit-time
// finalisation of trees: every page written since the last commit gets its real checksum, children first, and the
// staged roots of closed tables are written into their definitions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.h"
#include "velk/database/types.h"
#include "velk/tree_store/btree_mutator.h"

namespace velk {

// The end of the bytes a page's checksum covers: a leaf's last value end, a branch's last key end. None when the
// page is too short to say, has no entries, or is of another type.
std::optional<std::uint64_t> page_used_end(std::span<const std::uint8_t> page, const tree_store::TreeTypes& types);

// Notes the checksum of a leaf just written while its bytes are at hand (tree_store::WritablePage::note_checksum),
// so the commit need not read it back. Nothing for a leaf whose used end cannot be told (the commit reports it).
void note_leaf_checksum(tree_store::WritablePage& page, const tree_store::TreeTypes& types);

// The real checksum of a page allocated since the last commit; dirty children first, whose slots in the branch are
// rewritten in place. A page that is not dirty stops the program.
base::Result<Checksum, StorageError> checksum_uncommitted_page(tree_store::PageStore& pages, PageNumber page,
                                                               const tree_store::TreeTypes& types);
// The root with a real checksum: unchanged when absent or committed.
base::Result<std::optional<BtreeRoot>, StorageError> resolve_pending_checksums(tree_store::PageStore& pages,
                                                                               std::optional<BtreeRoot> root,
                                                                               const tree_store::TreeTypes& types);

class TableTree {
 public:
  TableTree(std::shared_ptr<tree_store::PageStore> pages, std::shared_ptr<tree_store::RootSlot> root,
            std::shared_ptr<tree_store::FreedPages> freed, std::shared_ptr<tree_store::EditFailure> failure);

  // A copy of the stored definition bytes, none when the name has no definition.
  base::Result<std::optional<std::vector<std::uint8_t>>, StorageError> get_table(std::string_view name);
  // The parsed definition with the kind and alignment checks; its root reflects a staged update.
  base::Result<std::optional<TableDefinition>, TableError> get_table_checked(std::string_view name);
  base::Result<void, StorageError> insert_definition(std::string_view name, const TableDefinition& definition);

  // Staged roots of tables closed in this transaction (a later stage of the same name replaces an earlier one).
  void stage(std::string name, std::optional<BtreeRoot> root);
  void clear_pending() { pending_.clear(); }
  const absl::flat_hash_map<std::string, std::optional<BtreeRoot>>& pending() const { return pending_; }
  // Writes the staged roots (with real checksums) into their definitions and resolves the tree's own root.
  base::Result<std::optional<BtreeRoot>, StorageError> flush_pending_updates();

  std::optional<BtreeRoot> root() const { return tree_.root(); }
  const std::shared_ptr<tree_store::RootSlot>& root_slot() const { return root_; }

 private:
  std::shared_ptr<tree_store::PageStore> pages_;
  std::shared_ptr<tree_store::RootSlot> root_;
  tree_store::MutableTree tree_;
  absl::flat_hash_map<std::string, std::optional<BtreeRoot>> pending_;
};

}  // namespace velk
