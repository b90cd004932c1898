/*
 * Picks the commit slot whose trees match their checksums, then rebuilds the allocators by marking
 * the pages reachable from it. Verification runs first and only reads; marking starts from reset
 * allocators and adds up in the shared PageManager, while pages are read through the PageStore.
 * The order of marking matters: live user and system tables must not meet a page already marked,
 * so savepoint trees, which may share pages with them, come last. Only then is the result stored
 * and committed.
 */
#include "velk/database/repair.h"

#include "velk/database/savepoint.h"
#include "velk/database/table_tree.h"
#include "velk/tree_store/btree_iters.h"

namespace velk {

using tree_store::FREED_TREE_TYPES;
using tree_store::TABLE_TREE_TYPES;
using tree_store::TreePageWalk;
using tree_store::TreeRange;
using tree_store::TreeTypes;

namespace {

constexpr std::string_view kSavepointContext = "Persistent savepoint table corrupted";

// Widths come from the stored definition because repair has no TableSpec for user tables; without
// them the used end of a page can't be found.
TreeTypes table_types(const TableDefinition& d) { return {d.key_width, d.value_width, tree_store::KeyOrder::Bytes}; }

StorageError multimap_unsupported() {
  return StorageError::corrupted("Multimap tables are not written by this store");
}

// Feeds the walk to the manager one page at a time, so the page numbers are not gathered in a list
// first. With `allow_duplicates` a block already marked is accepted, but one that merely overlaps
// a marked block is still refused.
base::Result<void, StorageError> mark_tree(PageManager& manager, const std::shared_ptr<tree_store::PageStore>& pages,
                                           PageNumber root, const TreeTypes& types, bool allow_duplicates) {
  auto walk = BR_TRY(TreePageWalk::create(root, types, pages));
  return manager.mark_tree_allocated(
      [&walk]() -> std::optional<base::Result<PageNumber, StorageError>> {
        // Three outcomes are passed on: an error stops the marking, an empty optional ends it, and
        // a page number is marked.
        auto next = walk.next();
        if (!next) return base::Result<PageNumber, StorageError>(base::Err(std::move(next).error()));
        if (!*next) return std::nullopt;
        return base::Result<PageNumber, StorageError>(**next);
      },
      allow_duplicates);
}

// The table tree's own pages and the pages of every table it lists.
base::Result<void, StorageError> mark_table_tree_pages(PageManager& manager,
                                                       const std::shared_ptr<tree_store::PageStore>& pages,
                                                       PageNumber root, bool allow_duplicates) {
  BR_TRY(mark_tree(manager, pages, root, TABLE_TREE_TYPES, allow_duplicates));
  auto range = BR_TRY(TreeRange::all(root, TABLE_TREE_TYPES, pages));
  while (auto entry = BR_TRY(range.next())) {
    const TableDefinition definition = BR_TRY(TableDefinition::from_bytes(entry->value_bytes()));
    // A table without a root owns no pages, so there is nothing to mark.
    if (!definition.root) continue;
    if (definition.table_type != TableType::Normal) return base::Err(multimap_unsupported());
    BR_TRY(mark_tree(manager, pages, definition.root->root, table_types(definition), allow_duplicates));
  }
  return {};
}

// The freed tree's pages, and the pages its entries from `oldest` on list (still needed by older snapshots).
base::Result<void, StorageError> mark_freed_tree_pages(PageManager& manager,
                                                       const std::shared_ptr<tree_store::PageStore>& pages,
                                                       const std::optional<BtreeRoot>& root, TransactionId oldest) {
  if (!root) return {};
  BR_TRY(mark_tree(manager, pages, root->root, FREED_TREE_TYPES, true));
  // Zero as the second key part puts the bound before the entries of `oldest` itself. If a
  // savepoint's freed tree lists transactions 3 and 4 and `oldest` is 4, only the pages of 4 are
  // marked; those of 3 have been released since and may belong to another tree.
  const auto from = FreedTreeKey{oldest.id, 0}.to_bytes();
  auto range = BR_TRY(TreeRange::from_key(root->root, from, FREED_TREE_TYPES, pages));
  while (auto entry = BR_TRY(range.next())) {
    const auto listed = BR_TRY(freed_pages_from_value(entry->value_bytes()));
    BR_TRY(manager.mark_tree_allocated(listed, true));
  }
  return {};
}

// Looks up the savepoint table through a temporary TableTree over a copy of the system root; its
// freed-page list and failure state are fresh objects used nowhere else.
base::Result<void, StorageError> mark_savepoint_pages(PageManager& manager,
                                                      const std::shared_ptr<tree_store::PageStore>& pages,
                                                      const std::optional<BtreeRoot>& system_root,
                                                      TransactionId oldest) {
  auto slot = std::make_shared<tree_store::RootSlot>();
  slot->root = system_root;
  TableTree tree(pages, slot, std::make_shared<tree_store::FreedPages>(),
                 std::make_shared<tree_store::EditFailure>());
  const TableSpec spec = savepoint_table_spec();
  auto definition = tree.get_table_checked(spec.name);
  if (!definition) return base::Err(system_table_error(definition.error(), kSavepointContext));
  if (!*definition) return {};
  // Must precede the range below, which reads the table with the widths of `spec` and not with the
  // stored ones.
  if (auto checked = check_table_definition(spec, **definition); !checked) {
    return base::Err(system_table_error(checked.error(), kSavepointContext));
  }
  if (!(*definition)->root) return {};
  auto range = BR_TRY(TreeRange::all((*definition)->root->root, spec.types(), pages));
  while (auto entry = BR_TRY(range.next())) {
    const SavepointRecord savepoint = BR_TRY(SavepointRecord::from_bytes(entry->value_bytes()));
    // Tables unchanged since the savepoint still share its pages, hence duplicates are allowed.
    if (savepoint.user_root) BR_TRY(mark_table_tree_pages(manager, pages, savepoint.user_root->root, true));
    BR_TRY(mark_freed_tree_pages(manager, pages, savepoint.freed_root, oldest));
  }
  return {};
}

// Every checksum of a table tree and of the tables it lists.
base::Result<bool, StorageError> verify_table_tree(const std::shared_ptr<tree_store::PageStore>& pages,
                                                   const std::optional<BtreeRoot>& root) {
  if (!root) return true;
  // The table tree itself is checked before its entries are read, since they supply the roots and
  // expected checksums of the tables.
  if (!BR_TRY(verify_tree_checksums(*pages, root->root, root->checksum, TABLE_TREE_TYPES))) return false;
  auto range = BR_TRY(TreeRange::all(root->root, TABLE_TREE_TYPES, pages));
  while (auto entry = BR_TRY(range.next())) {
    auto definition = TableDefinition::from_bytes(entry->value_bytes());
    // Answers false instead of an error: false lets repair try the other slot, while an error ends
    // the repair.
    if (!definition || definition->table_type != TableType::Normal) return false;
    if (!definition->root) continue;
    if (!BR_TRY(verify_tree_checksums(*pages, definition->root->root, definition->root->checksum,
                                      table_types(*definition)))) {
      return false;
    }
  }
  return true;
}

// Asks for the latest slot on each call, so the same check covers the other slot after
// use_other_slot(). Absent roots count as verified.
base::Result<bool, StorageError> verify_primary_roots(PageManager& manager,
                                                      const std::shared_ptr<tree_store::PageStore>& pages) {
  const CommitSlot slot = manager.latest_slot();
  if (!BR_TRY(verify_table_tree(pages, slot.user_root))) return false;
  if (!BR_TRY(verify_table_tree(pages, slot.system_root))) return false;
  if (!slot.freed_root) return true;
  return verify_tree_checksums(*pages, slot.freed_root->root, slot.freed_root->checksum, FREED_TREE_TYPES);
}

// Returns whether to go on. Without a callback the answer is yes.
bool ask(const std::function<void(RepairProgress&)>& callback, double progress) {
  RepairProgress p{progress, false};
  if (callback) callback(p);
  return !p.aborted;
}

base::Result<void, DatabaseError> repair(PageManager& manager, const std::shared_ptr<tree_store::PageStore>& pages,
                                         const std::function<void(RepairProgress&)>& callback) {
  if (!BR_TRY(verify_primary_roots(manager, pages))) {
    if (!ask(callback, 0.3)) return base::Err(DatabaseError(DatabaseError::RepairAborted{}));
    manager.use_other_slot();
    if (!BR_TRY(verify_primary_roots(manager, pages))) {
      return base::Err(DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (!ask(callback, 0.6)) return base::Err(DatabaseError(DatabaseError::RepairAborted{}));
  manager.reset_allocators();
  const CommitSlot slot = manager.latest_slot();
  if (slot.user_root) BR_TRY(mark_table_tree_pages(manager, pages, slot.user_root->root, false));
  // Starting at 0 takes in all entries of the current freed tree, as none of their pages has been
  // released yet.
  BR_TRY(mark_freed_tree_pages(manager, pages, slot.freed_root, TransactionId{0}));
  // Stays the slot's own id if the freed tree is absent or has no entries; otherwise the first
  // key, the lowest in order, gives the oldest transaction whose pages are still held.
  TransactionId oldest = slot.transaction_id;
  if (slot.freed_root) {
    auto range = BR_TRY(TreeRange::all(slot.freed_root->root, FREED_TREE_TYPES, pages));
    if (auto first = BR_TRY(range.next())) {
      if (first->key_bytes().size() != FREED_TREE_KEY_SIZE) {
        return base::Err(DatabaseError(StorageError::corrupted("A freed-tree key is not 16 bytes long")));
      }
      oldest = TransactionId{FreedTreeKey::from_bytes(first->key_bytes()).transaction_id};
    }
  }
  // Last chance to abort: so far only allocator state in memory has changed, and the stored bytes
  // are as they were found.
  if (!ask(callback, 0.9)) return base::Err(DatabaseError(DatabaseError::RepairAborted{}));
  if (slot.system_root) BR_TRY(mark_table_tree_pages(manager, pages, slot.system_root->root, false));
  BR_TRY(mark_savepoint_pages(manager, pages, slot.system_root, oldest));
  // All marks must be in place by now, because an unmarked page counts as free and the commit
  // below can shrink the store.
  BR_TRY(manager.finish_repair());
  manager.cache().invalidate_all();
  // The id follows the slot in use: after falling back from transaction 7 to 6, the repair commits
  // as 7 again.
  BR_TRY(manager.commit(slot.user_root, slot.system_root, slot.freed_root,
                        TransactionId{slot.transaction_id.id + 1}, false, true));
  return {};
}

}  // namespace

// Works down from the root: a page's bytes are matched before its child pointers are followed, and
// each branch holds the checksums expected of its children. Only the used part of a page is
// hashed.
base::Result<bool, StorageError> verify_tree_checksums(tree_store::PageStore& pages, PageNumber root,
                                                       Checksum expected, const TreeTypes& types) {
  PageHandle page = BR_TRY(pages.get_page(root, PageHint::None));
  const auto memory = page.memory();
  const auto end = page_used_end(memory, types);
  // Must come before first(), which requires a length within the page.
  if (!end || *end > memory.size()) return false;
  if (xxh3_checksum(memory.first(*end)) != expected) return false;
  if (memory[0] == tree_store::LEAF) return true;
  const std::uint64_t n = static_cast<std::uint64_t>(memory[2] | (memory[3] << 8));
  // The child tables lie inside the checksummed bytes (page_used_end makes sure of it).
  for (std::uint64_t i = 0; i <= n; ++i) {
    // A branch with n keys has n + 1 children, their checksums stored ahead of their page numbers.
    // With n = 2 the checksums start at bytes 8, 24 and 40, and the page numbers at 56, 64 and 72.
    const PageNumber child = PageNumber::from_bytes(memory.subspan(8 + 16 * (n + 1) + 8 * i, 8));
    const Checksum sum = Checksum::from_bytes(memory.subspan(8 + 16 * i, 16));
    if (!BR_TRY(verify_tree_checksums(pages, child, sum, types))) return false;
  }
  return true;
}

// After an error the manager may be on the other slot or hold half-built allocators, so the caller
// must not commit or close cleanly with it.
base::Result<void, DatabaseError> repair_database(PageManager& manager,
                                                  const std::shared_ptr<tree_store::PageStore>& pages,
                                                  const std::function<void(RepairProgress&)>& callback) {
  return repair(manager, pages, callback);
}

}  // namespace velk
