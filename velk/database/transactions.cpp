/*
 * Gives out tables for reading and writing and turns a writer's edits into a commit or a rollback.
 * Closing a written Table stages its root in the user table tree; a commit writes the staged roots
 * into their definitions, lists the freed pages, resolves checksums and hands three roots to the
 * page manager. Readers start from a committed root, and their handles keep that snapshot
 * registered. Savepoints are records in system tables that also register the snapshot they
 * captured. Tables must be closed before the commit, and a transaction ends once, through commit,
 * abort or its destructor.
 */
#include "velk/database/transactions.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "base/fatal.h"
#include "velk/database/db.h"
#include "velk/database/state.h"
#include "velk/page_store/bytes.h"

namespace velk {

using tree_store::FREED_TREE_TYPES;
using tree_store::TreeTypes;

namespace {

constexpr std::string_view kSystemTableContext = "Internal error. System table is corrupted";

}  // namespace

// ---- Table ---------------------------------------------------------------------------------------------------

Table::Table(std::shared_ptr<detail::WriteState> txn, std::string name, std::shared_ptr<tree_store::RootSlot> root,
             tree_store::MutableTree tree)
    : txn_(std::move(txn)), name_(std::move(name)), root_(std::move(root)), tree_(std::move(tree)) {}

// The table being replaced is closed first, while its name and tree are still its own, so its root
// is staged under the right name. Without the self check, close would drop txn_ and leave the
// table unusable.
Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    close();
    txn_ = std::move(other.txn_);
    name_ = std::move(other.name_);
    root_ = std::move(other.root_);
    tree_ = std::move(other.tree_);
  }
  return *this;
}

Table::~Table() { close(); }

// Moving txn_ out first makes a second close, or one on a moved-from table, do nothing. The name
// leaves tables_open and the root is staged under one lock, so whoever takes tables_lock cannot
// see the step half done.
void Table::close() {
  if (!txn_) return;
  auto txn = std::move(txn_);
  if (txn->ended) return;
  std::lock_guard guard(txn->tables_lock);
  BR_ASSERT(txn->tables_open.erase(name_) == 1, "A table was closed that its transaction did not have open.");
  txn->user_tree.stage(name_, tree_.root());
}

void Table::check_live() const {
  BR_ASSERT(txn_ != nullptr && !txn_->ended, "A table was used after its transaction ended.");
}

base::Result<std::optional<ValueGuard>, StorageError> Table::insert(Bytes key, Bytes value) {
  check_live();
  // The length limit is checked here for variable-width values alone, before the tree is touched,
  // so a refused value leaves the table as it was.
  if (!tree_.types().value_width && value.size() > MAX_VALUE_LENGTH) {
    return base::Err(StorageError::value_too_large(value.size()));
  }
  auto inserted = BR_TRY(tree_.insert(key, value));
  // A value of a page or more has a leaf to itself that nothing changes before the commit unless it takes the page
  // for writing again: its checksum is taken now, while the page is still in the cache, not read back cold then.
  if (value.size() >= txn_->pages->page_size()) note_leaf_checksum(inserted.inserted.page, tree_.types());
  return std::move(inserted.old_value);
}

base::Result<std::optional<ValueGuard>, StorageError> Table::get(Bytes key) {
  check_live();
  return tree_.get(key);
}

base::Result<std::optional<ValueGuard>, StorageError> Table::remove(Bytes key) {
  check_live();
  return tree_.remove(key);
}

namespace {
std::optional<PageNumber> root_page(const std::optional<BtreeRoot>& root) {
  if (!root) return std::nullopt;
  return root->root;
}
}  // namespace

base::Result<TreeRange, StorageError> Table::range() {
  check_live();
  return TreeRange::all(root_page(tree_.root()), tree_.types(), txn_->pages, root_->views);
}

base::Result<TreeRange, StorageError> Table::range_from(Bytes key) {
  check_live();
  return TreeRange::from_key(root_page(tree_.root()), key, tree_.types(), txn_->pages, root_->views);
}

base::Result<TreeRange, StorageError> Table::range_below(Bytes key) {
  check_live();
  return TreeRange::below_key(root_page(tree_.root()), key, tree_.types(), txn_->pages, root_->views);
}

// ---- ReadOnlyTable / ReadTransaction ---------------------------------------------------------------------------

ReadOnlyTable::ReadOnlyTable(std::shared_ptr<detail::ReadState> txn, std::string name, std::optional<BtreeRoot> root,
                             std::optional<PageHandle> root_page, tree_store::TreeTypes types)
    : txn_(std::move(txn)),
      name_(std::move(name)),
      root_(root),
      root_page_(std::move(root_page)),
      types_(types) {}

base::Result<std::optional<ValueGuard>, StorageError> ReadOnlyTable::get(Bytes key) const {
  if (!root_page_) return std::optional<ValueGuard>();
  return tree_store::find_value(*txn_->pages, *root_page_, types_, key, true);
}

base::Result<TreeRange, StorageError> ReadOnlyTable::range() const {
  TreeRange range = BR_TRY(TreeRange::all(root_page(root_), types_, txn_->pages));
  // The range takes a share of the read state, so the snapshot stays registered while the range is
  // in use, even if the table and the transaction are gone.
  range.hold(txn_);
  return range;
}

base::Result<TreeRange, StorageError> ReadOnlyTable::range_from(Bytes key) const {
  TreeRange range = BR_TRY(TreeRange::from_key(root_page(root_), key, types_, txn_->pages));
  range.hold(txn_);
  return range;
}

base::Result<TreeRange, StorageError> ReadOnlyTable::range_below(Bytes key) const {
  TreeRange range = BR_TRY(TreeRange::below_key(root_page(root_), key, types_, txn_->pages));
  range.hold(txn_);
  return range;
}

// A name with no definition gives none, while a definition that does not match the spec gives an
// error. The root page is fetched once here, and get starts its lookups from it.
base::Result<std::optional<ReadOnlyTable>, TableError> ReadTransaction::open_table(const TableSpec& spec) {
  auto definition = BR_TRY(state_->tree.get_table_checked(spec.name));
  if (!definition) return std::optional<ReadOnlyTable>();
  BR_TRY(check_table_definition(spec, *definition));
  std::optional<PageHandle> page;
  if (definition->root) {
    page = BR_TRY(state_->pages->get_page(definition->root->root, PageHint::Clean));
    // A page lent where the store holds it stays unchanged while this snapshot is registered: every view reached
    // from the root, value guards included, keeps the registration.
    page->hold(state_);
  }
  return std::optional<ReadOnlyTable>(
      ReadOnlyTable(state_, spec.name, definition->root, std::move(page), spec.types()));
}

TransactionId ReadTransaction::transaction_id() const { return state_->id; }

// ---- WriteTransaction ------------------------------------------------------------------------------------------

WriteTransaction& WriteTransaction::operator=(WriteTransaction&& other) noexcept {
  if (this != &other) {
    // The local takes over this transaction's state, and its destructor rolls back unfinished work
    // at the end of the block. The new state is already in place by then.
    WriteTransaction old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Rolls back only when neither commit nor abort ran, since both set completed at their start. A
// store that needs recovery is skipped because rollback asserts against it, but the transaction
// still ends.
WriteTransaction::~WriteTransaction() {
  if (!state_ || state_->ended) return;
  // The rollback comes before the writer slot is released: the next writer must not allocate pages that this
  // rollback would then free.
  if (!state_->completed && !state_->manager.needs_recovery()) (void)rollback();
  finish();
}

detail::WriteState& WriteTransaction::state() const {
  BR_ASSERT(state_ != nullptr && !state_->ended, "A write transaction was used after it ended.");
  return *state_;
}

// The exchange lets one caller through, so end_write runs once. From then on state() and the
// tables' check_live refuse further use.
void WriteTransaction::finish() {
  if (state_->ended.exchange(true)) return;
  state_->db->end_write(state_->id);
}

TransactionId WriteTransaction::transaction_id() const { return state().id; }
Durability WriteTransaction::durability() const { return state().durability; }
void WriteTransaction::set_durability(Durability durability) { state().durability = durability; }

// Opens a table for writing, or creates its definition when the name is new. The name enters
// tables_open only after the steps that can fail, so a failed open does not leave it marked as
// open. A table closed earlier in this transaction can be opened again and starts from its staged
// root.
base::Result<Table, TableError> WriteTransaction::open_table(const TableSpec& spec, Location where) {
  detail::WriteState& s = state();
  std::lock_guard guard(s.tables_lock);
  if (auto it = s.tables_open.find(spec.name); it != s.tables_open.end()) {
    return base::Err(TableError(TableError::TableAlreadyOpen{spec.name, it->second}));
  }
  auto definition = BR_TRY(s.user_tree.get_table_checked(spec.name));
  std::optional<BtreeRoot> root;
  if (definition) {
    BR_TRY(check_table_definition(spec, *definition));
    root = definition->root;
  } else {
    BR_TRY(s.user_tree.insert_definition(spec.name, spec.new_definition()));
  }
  s.tables_open.emplace(spec.name, where);
  s.dirty = true;
  auto slot = detail::root_slot(root);
  tree_store::MutableTree tree(s.pages, slot, s.freed_pages, s.failure, spec.types());
  return Table(state_, spec.name, std::move(slot), std::move(tree));
}

std::vector<std::pair<std::string, std::optional<BtreeRoot>>> WriteTransaction::staged_roots() const {
  detail::WriteState& s = state();
  std::lock_guard guard(s.tables_lock);
  return {s.user_tree.pending().begin(), s.user_tree.pending().end()};
}

std::vector<PageNumber> WriteTransaction::freed_pages() const {
  detail::WriteState& s = state();
  std::lock_guard guard(s.freed_pages->mutex);
  return s.freed_pages->pages;
}

// Takes one of three ways: a failed edit is rolled back and reported, a store that needs recovery
// is refused, and otherwise the durability chooses the commit routine. The transaction ends in
// each case, so a failed commit cannot be retried on it.
base::Result<void, CommitError> WriteTransaction::commit() {
  detail::WriteState& s = state();
  s.completed = true;
  base::Result<void, StorageError> result;
  if (auto poisoned = s.failure->error()) {
    // An edit that failed part-way may have freed pages its tree still reaches: only a rollback is sound.
    if (!s.manager.needs_recovery()) (void)rollback();
    result = base::Err(*poisoned);
  } else if (s.manager.needs_recovery()) {
    result = base::Err(needs_recovery_error());
  } else {
    {
      std::lock_guard guard(s.tables_lock);
      // An open table's latest root is not staged yet, so a commit now would leave out its edits.
      BR_ASSERT(s.tables_open.empty(), "A table was still open when its transaction committed.");
    }
    const Durability durability = s.durability;
    // LazySync sets eventual and TwoPhase sets two_phase; any other durability except NoSync
    // commits durably with both flags false.
    result = durability == Durability::NoSync
                 ? commit_non_durable()
                 : commit_durable(durability == Durability::LazySync, durability == Durability::TwoPhase);
    // A failed commit may already have returned old freed pages to the allocator while the committed freed tree
    // still lists them: no further commit may run before a reopen repairs the store.
    if (!result) s.manager.set_needs_recovery(true);
  }
  if (result) {
    // Registrations of deleted savepoints end only after success. Had the commit failed, the last
    // committed system tree would still hold their records, and the snapshots must stay in use.
    std::lock_guard guard(s.savepoints_lock);
    for (const auto& [savepoint, id] : s.savepoints_to_release) s.db->tracker().release_savepoint(savepoint, id);
    s.savepoints_to_release.clear();
  }
  finish();
  if (!result) return base::Err(CommitError(std::move(result).error()));
  return {};
}

base::Result<void, StorageError> WriteTransaction::abort() {
  detail::WriteState& s = state();
  s.completed = true;
  // After a failed commit the allocator no longer matches storage: there is nothing sound to roll back to until a
  // reopen repairs the store.
  base::Result<void, StorageError> result;
  if (s.manager.needs_recovery()) {
    result = base::Err(needs_recovery_error());
  } else {
    result = rollback();
  }
  finish();
  return result;
}

// Undoes the edits without ending the transaction; the callers do that through finish. Queued
// savepoint deletions come to nothing: a savepoint from an earlier commit keeps its registration,
// since its record still stands there.
base::Result<void, StorageError> WriteTransaction::rollback() {
  detail::WriteState& s = *state_;
  {
    // The savepoints this transaction stored vanish with its system tree; only their registrations remain to end.
    std::lock_guard guard(s.savepoints_lock);
    for (const auto& [savepoint, id] : s.savepoints_created) s.db->tracker().release_savepoint(savepoint, id);
    s.savepoints_created.clear();
  }
  {
    std::lock_guard guard(s.tables_lock);
    s.user_tree.clear_pending();
  }
  BR_ASSERT(!s.manager.needs_recovery(), "A transaction was rolled back on a store that needs recovery.");
  s.manager.rollback_uncommitted();
  return {};
}

base::Result<WriteTransaction::TreeRoots, StorageError> WriteTransaction::flush_table_trees() {
  detail::WriteState& s = *state_;
  TreeRoots roots;
  {
    std::lock_guard guard(s.tables_lock);
    roots.user = BR_TRY(s.user_tree.flush_pending_updates());
  }
  {
    std::lock_guard guard(s.system_lock);
    roots.system = BR_TRY(s.system_tree.flush_pending_updates());
  }
  return roots;
}

// The order matters. The table trees come first, because writing definitions can free more pages.
// Old freed pages are then released, this transaction's own are listed, and the freed tree's
// checksums are resolved after its last change. The non-durable registrations end only when the
// manager's commit has succeeded.
base::Result<void, StorageError> WriteTransaction::commit_durable(bool eventual, bool two_phase) {
  detail::WriteState& s = *state_;
  // With no registered snapshot the limit is this transaction's own id, so the entries of all
  // earlier transactions can be released.
  const TransactionId oldest = s.db->tracker().oldest_live_read().value_or(s.id);
  const TreeRoots roots = BR_TRY(flush_table_trees());
  {
    std::lock_guard guard(s.freed_tree_lock);
    BR_TRY(release_old_freed_pages(oldest));
  }
  // While a savepoint exists, deferred pages are listed in the freed tree like the others.
  // Otherwise they stay in deferred_frees and go back to the allocator once the commit below has
  // succeeded.
  BR_TRY(record_freed_pages(s.db->tracker().any_savepoint()));
  const auto freed_root = BR_TRY(resolve_freed_checksums());
  BR_TRY(s.manager.commit(roots.user, roots.system, freed_root, s.id, eventual, two_phase));
  s.db->tracker().release_non_durable_commits();
  std::vector<PageNumber> deferred;
  {
    std::lock_guard guard(s.deferred_frees->mutex);
    deferred.swap(s.deferred_frees->pages);
  }
  for (PageNumber page : deferred) s.pages->free(page);
  return {};
}

// Old entries of the freed tree are not released here, and deferred pages are listed there too, so
// pages that the last durable commit may still reach wait for a later durable commit. The tracker
// hears of the commit only once it has succeeded.
base::Result<void, StorageError> WriteTransaction::commit_non_durable() {
  detail::WriteState& s = *state_;
  const TreeRoots roots = BR_TRY(flush_table_trees());
  BR_TRY(record_freed_pages(true));
  const auto freed_root = BR_TRY(resolve_freed_checksums());
  BR_TRY(s.manager.non_durable_commit(roots.user, roots.system, freed_root, s.id));
  s.db->tracker().add_non_durable_commit(s.id);
  return {};
}

// Returns to the allocator the pages listed by transactions older than the given one, then removes
// their entries. With oldest 7 the bound is the key (7, 0), so entries of transaction 6 and before
// go and those of 7 stay. The caller holds freed_tree_lock.
base::Result<void, StorageError> WriteTransaction::release_old_freed_pages(TransactionId oldest) {
  detail::WriteState& s = *state_;
  const auto root = s.freed_tree.root();
  if (!root) return {};
  // Keys are copied and the range is ended before the first removal, because removals change the
  // tree the range is reading.
  std::vector<std::array<std::uint8_t, FREED_TREE_KEY_SIZE>> keys;
  {
    const auto end = FreedTreeKey{oldest.id, 0}.to_bytes();
    auto range = BR_TRY(TreeRange::below_key(root->root, end, FREED_TREE_TYPES, s.pages));
    while (auto entry = BR_TRY(range.next())) {
      const auto key = entry->key_bytes();
      BR_ASSERT(key.size() == FREED_TREE_KEY_SIZE, "A freed-tree key is not 16 bytes long.");
      std::array<std::uint8_t, FREED_TREE_KEY_SIZE> copy{};
      std::copy(key.begin(), key.end(), copy.begin());
      keys.push_back(copy);
      for (PageNumber page : BR_TRY(freed_pages_from_value(entry->value_bytes()))) s.pages->free(page);
    }
  }
  for (const auto& key : keys) BR_TRY(s.freed_tree.remove(key));
  return {};
}

// Writes the pages this transaction freed into the freed tree, in entries of at most
// FREED_PAGES_PER_ENTRY pages under the keys (id, 0), (id, 1) and so on. Were the limit 400, 1000
// pages would give entries of 400, 400 and 200. Editing the freed tree can itself defer pages, so
// with include_deferred the loop goes on until those are listed too.
base::Result<void, StorageError> WriteTransaction::record_freed_pages(bool include_deferred) {
  detail::WriteState& s = *state_;
  std::lock_guard guard(s.freed_tree_lock);
  const auto move_deferred = [&s] {
    std::lock_guard deferred(s.deferred_frees->mutex);
    auto& from = s.deferred_frees->pages;
    s.freed_pages->pages.insert(s.freed_pages->pages.end(), from.begin(), from.end());
    from.clear();
  };
  if (include_deferred) {
    std::lock_guard freed(s.freed_pages->mutex);
    move_deferred();
  }
  for (std::uint64_t index = 0;; ++index) {
    std::vector<PageNumber> chunk;
    {
      std::lock_guard freed(s.freed_pages->mutex);
      const auto& pages = s.freed_pages->pages;
      if (pages.empty()) break;
      const std::size_t n = std::min(pages.size(), FREED_PAGES_PER_ENTRY);
      // The chunk is taken from the end but stays in the list until its insert succeeds. The
      // resize below cuts the same number off the end, so the list must not grow in between.
      chunk.assign(pages.end() - static_cast<std::ptrdiff_t>(n), pages.end());
    }
    const auto key = FreedTreeKey{s.id.id, index}.to_bytes();
    { auto inserted = BR_TRY(s.freed_tree.insert(key, freed_pages_value(chunk))); }
    std::lock_guard freed(s.freed_pages->mutex);
    s.freed_pages->pages.resize(s.freed_pages->pages.size() - chunk.size());
    // Newly deferred pages are appended only after the written chunk is cut off; the other way
    // round, the resize would drop them instead.
    if (include_deferred) move_deferred();
  }
  return {};
}

// Must follow the last edit of the freed tree, since a later edit would bring pages without a real
// checksum. The resolved root also goes back into the slot, so the slot and the commit name the
// same root.
base::Result<std::optional<BtreeRoot>, StorageError> WriteTransaction::resolve_freed_checksums() {
  detail::WriteState& s = *state_;
  std::lock_guard guard(s.freed_tree_lock);
  const auto resolved = BR_TRY(resolve_pending_checksums(*s.pages, s.freed_tree.root(), FREED_TREE_TYPES));
  std::lock_guard root_guard(s.freed_root->mutex);
  s.freed_root->root = resolved;
  return resolved;
}

// ---- System tables ---------------------------------------------------------------------------------------------

namespace {

// Stages a system table's root in the system tree when the caller is done with it.
struct SystemTable {
  SystemTable(TableTree& tree_, std::string name_, std::optional<BtreeRoot> root_)
      : tree(tree_), name(std::move(name_)), root(root_) {}
  SystemTable(const SystemTable&) = delete;
  SystemTable& operator=(const SystemTable&) = delete;
  // Users declare the object after their lock guard, so it is destroyed first and the staging
  // still happens under system_lock, on early returns too.
  ~SystemTable() { tree.stage(name, root); }
  TableTree& tree;
  std::string name;
  std::optional<BtreeRoot> root;
};

// Opens (creating when absent) a system table and gives its root; the caller holds the system namespace lock.
base::Result<std::optional<BtreeRoot>, StorageError> open_system_table(detail::WriteState& s, const TableSpec& spec) {
  auto definition = s.system_tree.get_table_checked(spec.name);
  if (!definition) return base::Err(system_table_error(definition.error(), kSystemTableContext));
  std::optional<BtreeRoot> root;
  if (*definition) {
    if (auto checked = check_table_definition(spec, **definition); !checked) {
      return base::Err(system_table_error(checked.error(), kSystemTableContext));
    }
    root = (*definition)->root;
  } else {
    // Lookups come through here as well, so listing savepoints in a store without the table still
    // inserts a definition and marks the transaction dirty.
    BR_TRY(s.system_tree.insert_definition(spec.name, spec.new_definition()));
  }
  s.dirty = true;
  return root;
}

}  // namespace

namespace {

std::array<std::uint8_t, 8> savepoint_key(SavepointId id) {
  std::array<std::uint8_t, 8> key{};
  store_u64(key, 0, id);
  return key;
}

// Inserts into a system table (created when absent); the caller holds the system namespace lock.
base::Result<void, StorageError> put_system(detail::WriteState& s, const TableSpec& spec, Bytes key, Bytes value) {
  auto slot = detail::root_slot(BR_TRY(open_system_table(s, spec)));
  tree_store::MutableTree tree(s.pages, slot, s.freed_pages, s.failure, spec.types());
  auto inserted = tree.insert(key, value);
  s.system_tree.stage(spec.name, tree.root());
  if (!inserted) return base::Err(std::move(inserted).error());
  return {};
}

}  // namespace

// Captures the three roots of the latest commit, not this transaction's uncommitted trees, and
// stores them in a record with the allocator's region states. NoSync and LazySync transactions are
// refused. The savepoints lock is taken before the system lock, as in delete_persistent_savepoint.
base::Result<SavepointId, SavepointError> WriteTransaction::persistent_savepoint() {
  detail::WriteState& s = state();
  const Durability durability = s.durability;
  if (durability == Durability::NoSync || durability == Durability::LazySync) {
    return base::Err(SavepointError{SavepointError::InvalidSavepoint{}});
  }
  std::lock_guard savepoints(s.savepoints_lock);
  std::lock_guard guard(s.system_lock);
  const CommitSlot latest = s.manager.latest_slot();
  SavepointRecord record;
  record.version = FILE_FORMAT_VERSION;
  record.transaction_id = latest.transaction_id;
  record.user_root = latest.user_root;
  record.system_root = latest.system_root;
  record.freed_root = latest.freed_root;
  s.manager.with_allocator_state([&record](AllocatorState& state) {
    for (const BuddyAllocator& region : state.regions) record.regional_allocators.push_back(region.to_bytes());
  });
  for (const auto& bytes : record.regional_allocators) {
    BR_ASSERT(bytes.size() == record.regional_allocators[0].size(), "Region allocator states differ in length.");
  }
  record.id = s.db->tracker().take_savepoint_id();
  const auto stored = [&]() -> base::Result<void, StorageError> {
    BR_TRY(put_system(s, savepoint_table_spec(), savepoint_key(record.id), record.to_bytes()));
    // The counter is stored as the next id to give out: after savepoint 4 it holds 5. The {} key
    // is the one load_next_savepoint_id looks up.
    return put_system(s, next_savepoint_table_spec(), {}, savepoint_key(record.id + 1));
  }();
  if (!stored) return base::Err(SavepointError{stored.error()});
  // Registered only after both writes worked, so an error leaves no registration behind. It holds
  // oldest_live_read at or below the captured transaction, which keeps that transaction's and
  // later entries of the freed tree from being released.
  s.db->tracker().add_persistent_savepoint(record.id, record.transaction_id);
  s.savepoints_created.emplace(record.id, record.transaction_id);
  return record.id;
}

namespace {

// Every page of a user table tree and of the tables it lists.
base::Result<void, StorageError> collect_user_pages(const std::shared_ptr<tree_store::PageStore>& pages,
                                                    const std::optional<BtreeRoot>& root,
                                                    absl::flat_hash_set<PageNumber>& out) {
  if (!root) return {};
  const auto walk_tree = [&](PageNumber from, const TreeTypes& types) -> base::Result<void, StorageError> {
    auto walk = BR_TRY(tree_store::TreePageWalk::create(from, types, pages));
    while (auto page = BR_TRY(walk.next())) out.insert(*page);
    return {};
  };
  BR_TRY(walk_tree(root->root, tree_store::TABLE_TREE_TYPES));
  auto range = BR_TRY(TreeRange::all(root->root, tree_store::TABLE_TREE_TYPES, pages));
  while (auto entry = BR_TRY(range.next())) {
    const TableDefinition definition = BR_TRY(TableDefinition::from_bytes(entry->value_bytes()));
    if (definition.root) {
      BR_TRY(walk_tree(definition.root->root,
                       TreeTypes{definition.key_width, definition.value_width, tree_store::KeyOrder::Bytes}));
    }
  }
  return {};
}

}  // namespace

// Compares the pages the savepoint reaches (kept) with those reached now (current). If kept is 1,
// 2, 3 and current is 2, 3, 4, page 1 is struck from the freed lists, page 4 is given up, and 2
// and 3 stay. The user tree then takes the savepoint's root; the system tree is not restored.
base::Result<void, SavepointError> WriteTransaction::restore_savepoint(SavepointId id) {
  detail::WriteState& s = state();
  const SavepointRecord record = BR_TRY(get_persistent_savepoint(id));
  std::lock_guard tables(s.tables_lock);
  // No table may be open or have a staged root: a root staged earlier would be written into the
  // restored tree at the commit and bring newer contents back.
  if (!s.tables_open.empty() || !s.user_tree.pending().empty()) {
    return base::Err(SavepointError{SavepointError::InvalidSavepoint{}});
  }
  const auto restore = [&]() -> base::Result<void, StorageError> {
    absl::flat_hash_set<PageNumber> kept;
    absl::flat_hash_set<PageNumber> current;
    BR_TRY(collect_user_pages(s.pages, record.user_root, kept));
    BR_TRY(collect_user_pages(s.pages, s.user_tree.root(), current));
    // Later commits listed some of the savepoint's pages as freed: they are reachable again.
    {
      std::lock_guard freed_tree(s.freed_tree_lock);
      std::vector<std::pair<std::array<std::uint8_t, FREED_TREE_KEY_SIZE>, std::vector<PageNumber>>> rewrites;
      if (const auto root = s.freed_tree.root()) {
        // The snapshot of transaction 7 does not reach what transaction 7 itself freed, so for a
        // savepoint on 7 the scan starts at the key (8, 0).
        const auto from = FreedTreeKey{record.transaction_id.id + 1, 0}.to_bytes();
        auto range = BR_TRY(TreeRange::from_key(root->root, from, FREED_TREE_TYPES, s.pages));
        while (auto entry = BR_TRY(range.next())) {
          const auto listed = BR_TRY(freed_pages_from_value(entry->value_bytes()));
          std::vector<PageNumber> rest;
          for (PageNumber page : listed) {
            if (!kept.contains(page)) rest.push_back(page);
          }
          // Entries that lose no page are left alone. The others are noted and rewritten after the
          // range is done, because a rewrite changes the tree being read.
          if (rest.size() == listed.size()) continue;
          std::array<std::uint8_t, FREED_TREE_KEY_SIZE> key{};
          std::copy(entry->key_bytes().begin(), entry->key_bytes().end(), key.begin());
          rewrites.emplace_back(key, std::move(rest));
        }
      }
      for (const auto& [key, rest] : rewrites) {
        if (rest.empty()) {
          BR_TRY(s.freed_tree.remove(key));
        } else {
          auto inserted = BR_TRY(s.freed_tree.insert(key, freed_pages_value(rest)));
        }
      }
    }
    {
      // An earlier restore in this transaction may have listed some of them as freed by it.
      std::lock_guard freed(s.freed_pages->mutex);
      std::erase_if(s.freed_pages->pages, [&kept](PageNumber page) { return kept.contains(page); });
    }
    for (PageNumber page : current) {
      // A page that try_free_uncommitted accepts needs no listing. The others may still be reached
      // by a committed snapshot, so they are queued for the freed tree.
      if (kept.contains(page) || s.pages->try_free_uncommitted(page)) continue;
      std::lock_guard freed(s.freed_pages->mutex);
      s.freed_pages->pages.push_back(page);
    }
    // The root changes last, after the steps that can fail, so an error leaves the user tree on
    // its former root.
    std::lock_guard root(s.user_tree.root_slot()->mutex);
    s.user_tree.root_slot()->root = record.user_root;
    return {};
  };
  if (auto restored = restore(); !restored) return base::Err(SavepointError{std::move(restored).error()});
  return {};
}

// The caller holds system_lock. The result is none when the id has no record; otherwise the record
// is parsed from the removed bytes, which guard keeps at hand.
base::Result<std::optional<SavepointRecord>, StorageError> WriteTransaction::remove_savepoint_record(SavepointId id) {
  detail::WriteState& s = *state_;
  const TableSpec spec = savepoint_table_spec();
  auto slot = detail::root_slot(BR_TRY(open_system_table(s, spec)));
  tree_store::MutableTree tree(s.pages, slot, s.freed_pages, s.failure, spec.types());
  auto removed = tree.remove(savepoint_key(id));
  s.system_tree.stage(spec.name, tree.root());
  const auto guard = BR_TRY(std::move(removed));
  if (!guard) return std::optional<SavepointRecord>();
  return std::optional<SavepointRecord>(BR_TRY(SavepointRecord::from_bytes(guard->value())));
}

// Removes the record now but only queues the end of its registration for a successful commit,
// because a rollback brings the record of an earlier commit back. An unknown id gives
// InvalidSavepoint.
base::Result<void, SavepointError> WriteTransaction::delete_persistent_savepoint(SavepointId id) {
  detail::WriteState& s = state();
  std::lock_guard savepoints(s.savepoints_lock);
  std::lock_guard guard(s.system_lock);
  auto removed = remove_savepoint_record(id);
  if (!removed) return base::Err(SavepointError{std::move(removed).error()});
  if (!*removed) return base::Err(SavepointError{SavepointError::InvalidSavepoint{}});
  // One created by this transaction stays in savepoints_created: a rollback must still end its registration, and
  // a commit ends it through savepoints_to_release.
  s.savepoints_to_release.emplace_back(id, (*removed)->transaction_id);
  return {};
}

base::Result<std::optional<SavepointId>, StorageError> WriteTransaction::load_next_savepoint_id() {
  detail::WriteState& s = state();
  std::lock_guard guard(s.system_lock);
  const TableSpec spec = next_savepoint_table_spec();
  SystemTable table(s.system_tree, spec.name, BR_TRY(open_system_table(s, spec)));
  // An empty counter table is reported as none and not as an error.
  if (!table.root) return std::optional<SavepointId>();
  PageHandle page = BR_TRY(s.pages->get_page(table.root->root, PageHint::None));
  auto found = BR_TRY(tree_store::find_value(*s.pages, std::move(page), spec.types(), {}, false));
  if (!found) return std::optional<SavepointId>();
  if (found->value().size() != 8) return base::Err(StorageError::corrupted("Savepoint counter is not 8 bytes long"));
  return std::optional<SavepointId>(load_u64(found->value(), 0));
}

// The ids come from this transaction's own system tree, so savepoints created here are included
// and those deleted here are not.
base::Result<std::vector<SavepointId>, StorageError> WriteTransaction::list_persistent_savepoints() {
  detail::WriteState& s = state();
  std::lock_guard guard(s.system_lock);
  const TableSpec spec = savepoint_table_spec();
  SystemTable table(s.system_tree, spec.name, BR_TRY(open_system_table(s, spec)));
  std::vector<SavepointId> ids;
  if (!table.root) return ids;
  auto range = BR_TRY(TreeRange::all(table.root->root, spec.types(), s.pages));
  while (auto entry = BR_TRY(range.next())) {
    if (entry->key_bytes().size() != 8) return base::Err(StorageError::corrupted("Savepoint id is not 8 bytes long"));
    ids.push_back(load_u64(entry->key_bytes(), 0));
  }
  return ids;
}

// InvalidSavepoint covers both an empty table and a missing id, while damage and read failures
// come back as storage errors.
base::Result<SavepointRecord, SavepointError> WriteTransaction::get_persistent_savepoint(SavepointId id) {
  detail::WriteState& s = state();
  std::lock_guard guard(s.system_lock);
  const TableSpec spec = savepoint_table_spec();
  auto opened = open_system_table(s, spec);
  if (!opened) return base::Err(SavepointError{std::move(opened).error()});
  SystemTable table(s.system_tree, spec.name, *opened);
  if (!table.root) return base::Err(SavepointError{SavepointError::InvalidSavepoint{}});
  const auto lookup = [&]() -> base::Result<std::optional<SavepointRecord>, StorageError> {
    PageHandle page = BR_TRY(s.pages->get_page(table.root->root, PageHint::None));
    std::array<std::uint8_t, 8> key{};
    store_u64(key, 0, id);
    auto found = BR_TRY(tree_store::find_value(*s.pages, std::move(page), spec.types(), key, false));
    if (!found) return std::optional<SavepointRecord>();
    return std::optional<SavepointRecord>(BR_TRY(SavepointRecord::from_bytes(found->value())));
  };
  auto record = lookup();
  if (!record) return base::Err(SavepointError{std::move(record).error()});
  if (!*record) return base::Err(SavepointError{SavepointError::InvalidSavepoint{}});
  return std::move(**record);
}

}  // namespace velk
