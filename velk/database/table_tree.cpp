/*
 * Works out how many bytes of a B-tree page are in use, computes checksums over just those bytes,
 * and keeps table definitions in a tree keyed by table name. New table roots are staged in memory,
 * and flush_pending_updates later settles them: it computes the checksums of each changed table
 * from the leaves up, stores the definition, and then does the same for the table tree, which
 * those stores have changed. Only uncommitted pages are descended into; a committed child keeps
 * the checksum already held in its parent.
 */
#include "velk/database/table_tree.h"

#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.h"
#include "velk/page_store/bytes.h"

namespace velk {

using tree_store::BRANCH;
using tree_store::LEAF;
using tree_store::TreeTypes;

// Gives the offset just past the last used byte, or nullopt for a page that is too short, of
// another kind, without keys, or whose offsets contradict each other. The result comes from
// numbers in the page and can lie beyond its end, so callers must compare it with the page size
// before slicing.
std::optional<std::uint64_t> page_used_end(std::span<const std::uint8_t> page, const TreeTypes& types) {
  if (page.size() < 4) return std::nullopt;
  const std::uint64_t n = load_u16(page, 2);
  const auto u32_at = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    if (at + 4 > page.size()) return std::nullopt;
    return load_u32(page, at);
  };
  // The end must also cover the page's fixed part and offset tables, so that a checksum over [0, end) vouches for
  // every byte a reader of the page looks at.
  const auto covering = [](std::optional<std::uint64_t> end, std::uint64_t fixed) -> std::optional<std::uint64_t> {
    if (!end || *end < fixed) return std::nullopt;
    return end;
  };
  if (page[0] == LEAF) {
    if (n == 0) return std::nullopt;
    // Fixed-width keys or values need no table of end offsets, so that table takes no room in the
    // page.
    const std::uint64_t key_ends = types.key_width ? 0 : 4 * n;
    const std::uint64_t value_ends = types.value_width ? 0 : 4 * n;
    const std::uint64_t fixed = 4 + key_ends + value_ends;
    // The end of the last value is the end of the page's data. With three pairs of variable width,
    // the key ends take 12 bytes, the last value end is read at 4 + 12 + 8 = 24, and the end must
    // be at least 28.
    if (!types.value_width) return covering(u32_at(4 + key_ends + 4 * (n - 1)), fixed);
    if (!types.key_width) {
      const auto key_end = u32_at(4 + 4 * (n - 1));
      if (!key_end) return std::nullopt;
      // Only the key ends are stored, and the fixed-width values follow the last key. Three values
      // of 8 bytes after keys ending at 40 give 40 + 24 = 64.
      return covering(*key_end + n * *types.value_width, fixed);
    }
    return 4 + n * (*types.key_width + *types.value_width);
  }
  if (page[0] == BRANCH) {
    if (n == 0) return std::nullopt;
    // A branch of n keys has n + 1 children at 24 bytes each, a 16-byte checksum and an 8-byte
    // page number; the extra child is part of the 32. Two keys of 8 bytes end at 32 + 2 * 32 = 96.
    if (types.key_width) return 32 + n * (24 + *types.key_width);
    // The last key end sits in the final 4 bytes of the offset table: with two keys it is read at
    // 84, and the table ends at 88.
    return covering(u32_at(28 + 28 * n), 32 + 28 * n);
  }
  return std::nullopt;
}

// Notes the checksum on the page, so that checksum_uncommitted_below can use it without reading
// the leaf again. It covers the bytes as they are at this call. A branch, an empty leaf or a leaf
// with inconsistent offsets gets no note, and is left to the later pass to sum or report.
void note_leaf_checksum(tree_store::WritablePage& page, const TreeTypes& types) {
  const auto memory = page.memory();
  if (memory.size() < 4 || memory[0] != LEAF || load_u16(memory, 2) == 0) return;
  const auto end = page_used_end(memory, types);
  if (end && *end <= memory.size()) page.note_checksum(xxh3_checksum(memory.first(*end)));
}

namespace {

// checksum_uncommitted_page of a page `depth` child pointers below the root. A branch of this transaction copies
// its children's numbers from stored pages: a damaged one may name a page of this transaction above it.
base::Result<Checksum, StorageError> checksum_uncommitted_below(tree_store::PageStore& pages, PageNumber page,
                                                                const TreeTypes& types, std::uint64_t depth) {
  BR_ASSERT(pages.uncommitted(page), "assertion failed: self.mem.uncommitted(page_number)");
  if (const auto noted = pages.noted_checksum(page)) return *noted;
  const auto corrupted = [&](const char* kind, std::uint64_t end, std::uint64_t len) {
    return StorageError::corrupted(
        fmt::format("{} page {} corrupted. Last offset {} beyond end of data {}", kind, to_string(page), end, len));
  };
  // Most pages are leaves, often spilled to the backend by a large transaction: they are checksummed where they lie,
  // neither copied out nor cached, since nothing reads them again before the commit. A branch is read as usual,
  // as it may be rewritten with its children's checksums.
  std::optional<base::Result<Checksum, StorageError>> leaf_sum;
  // The callback cannot return from the enclosing function, so it passes its result out through
  // leaf_sum. If that is still empty afterwards, the page is not a leaf and is read again below
  // through a handle.
  BR_TRY(pages.read_page_with(page, PageHint::None, [&](std::span<const std::uint8_t> memory) {
    BR_ASSERT(memory.size() >= 4, "A B-tree page is shorter than its header.");
    if (memory[0] != LEAF) return;
    BR_ASSERT(load_u16(memory, 2) > 0, "A leaf written in this transaction holds no pairs.");
    const auto end = page_used_end(memory, types);
    if (!end || *end > memory.size()) {
      leaf_sum = base::Err(corrupted("Leaf", end.value_or(UINT64_MAX), memory.size()));
    } else {
      leaf_sum = xxh3_checksum(memory.first(*end));
    }
  }));
  if (leaf_sum) return std::move(*leaf_sum);
  PageHandle handle = BR_TRY(pages.get_page(page, PageHint::None));
  const auto memory = handle.memory();
  if (memory[0] != BRANCH) base::fatal("internal error: entered unreachable code");
  // Changes are collected first and applied after the reader's scope ends, because the reader
  // looks into the handle's memory and the handle is given up to writable_page. A child's checksum
  // must be known before its parent can be summed, hence the recursion inside the loop.
  std::vector<std::pair<std::uint64_t, std::pair<PageNumber, Checksum>>> rewritten;
  {
    tree_store::BranchReader branch(memory, types.key_width);
    // Most children of a branch are committed: one look at the uncommitted set for all of them.
    const std::uint64_t children = branch.num_keys() + 1;
    std::vector<PageNumber> numbers(children);
    for (std::uint64_t i = 0; i < children; ++i) numbers[i] = branch.child_page_number(i);
    // A plain bool array, as std::vector<bool> packs its bits and cannot be viewed as a span of
    // bool.
    const auto fresh = std::make_unique<bool[]>(children);
    pages.uncommitted_each(numbers, std::span<bool>(fresh.get(), children));
    for (std::uint64_t i = 0; i < children; ++i) {
      if (!fresh[i]) continue;
      // Without this limit, a damaged child number that leads back to a page above would make the
      // recursion endless. Committed children were skipped already, so they never count as too
      // deep.
      if (depth == tree_store::MAX_TREE_DEPTH) return base::Err(tree_store::tree_too_deep(page));
      const PageNumber child = numbers[i];
      const Checksum sum = BR_TRY(checksum_uncommitted_below(pages, child, types, depth + 1));
      rewritten.push_back({i, {child, sum}});
    }
  }
  const auto end = page_used_end(memory, types);
  if (!end || *end > memory.size()) return base::Err(corrupted("Branch", end.value_or(UINT64_MAX), memory.size()));
  // No child changed, so the page is summed as it stands and no writable copy is asked for.
  if (rewritten.empty()) return xxh3_checksum(memory.first(*end));
  tree_store::WritablePage writable = BR_TRY(pages.writable_page(std::move(handle)));
  tree_store::BranchEditor editor(writable.memory_mut());
  for (const auto& [i, child] : rewritten) editor.set_child(i, child.first, child.second);
  // Summed only now, so that the result covers the child checksums just written. The end found
  // earlier still holds, since replacing a child's number and checksum does not move the keys.
  return xxh3_checksum(writable.memory().first(*end));
}

}  // namespace

base::Result<Checksum, StorageError> checksum_uncommitted_page(tree_store::PageStore& pages, PageNumber page,
                                                               const TreeTypes& types) {
  return checksum_uncommitted_below(pages, page, types, 0);
}

base::Result<std::optional<BtreeRoot>, StorageError> resolve_pending_checksums(tree_store::PageStore& pages,
                                                                               std::optional<BtreeRoot> root,
                                                                               const TreeTypes& types) {
  // An absent root has nothing to sum, and a committed one keeps the checksum it came with.
  if (!root || !pages.uncommitted(root->root)) return root;
  const Checksum sum = BR_TRY(checksum_uncommitted_page(pages, root->root, types));
  return std::optional<BtreeRoot>(BtreeRoot{root->root, sum});
}

// The slot goes both to root_ and to tree_, so the root that flush_pending_updates stores through
// root_ is the one the tree sees.
TableTree::TableTree(std::shared_ptr<tree_store::PageStore> pages, std::shared_ptr<tree_store::RootSlot> root,
                     std::shared_ptr<tree_store::FreedPages> freed, std::shared_ptr<tree_store::EditFailure> failure)
    : pages_(pages), root_(root), tree_(pages, root, std::move(freed), std::move(failure), tree_store::TABLE_TREE_TYPES) {}

base::Result<std::optional<std::vector<std::uint8_t>>, StorageError> TableTree::get_table(std::string_view name) {
  const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  auto found = BR_TRY(tree_.get(key));
  if (!found) return std::optional<std::vector<std::uint8_t>>();
  const auto value = found->value();
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(value.begin(), value.end()));
}

base::Result<std::optional<TableDefinition>, TableError> TableTree::get_table_checked(std::string_view name) {
  auto bytes = BR_TRY(get_table(name));
  if (!bytes) return std::optional<TableDefinition>();
  TableDefinition definition = BR_TRY(TableDefinition::from_bytes(*bytes));
  if (definition.table_type == TableType::Multimap) {
    return base::Err(TableError(TableError::TableIsMultimap{std::string(name)}));
  }
  if (definition.key_alignment != 1) {
    return base::Err(TableError(
        TableError::TypeDefinitionChanged{definition.key_type, definition.key_alignment, definition.key_width}));
  }
  if (definition.value_alignment != 1) {
    return base::Err(TableError(TableError::TypeDefinitionChanged{definition.value_type, definition.value_alignment,
                                                                  definition.value_width}));
  }
  // A staged root wins over the stored one, so a table opened again before the flush shows its
  // latest contents. A staged nullopt counts too: it stands for a table without a root, not for a
  // missing entry.
  if (auto it = pending_.find(std::string(name)); it != pending_.end()) definition.root = it->second;
  return std::optional<TableDefinition>(std::move(definition));
}

base::Result<void, StorageError> TableTree::insert_definition(std::string_view name,
                                                              const TableDefinition& definition) {
  const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  const auto bytes = definition.to_bytes();
  auto inserted = BR_TRY(tree_.insert(key, bytes));
  return {};
}

// Staging the same name again replaces the earlier root. Nothing reaches the tree until the flush,
// so the checksum in a root on an uncommitted page need not be right yet.
void TableTree::stage(std::string name, std::optional<BtreeRoot> root) { pending_[std::move(name)] = root; }

base::Result<std::optional<BtreeRoot>, StorageError> TableTree::flush_pending_updates() {
  auto pending = std::move(pending_);
  // A moved-from map has unspecified contents, so it is cleared explicitly. The staged roots are
  // gone from pending_ even if a later step returns an error.
  pending_.clear();
  for (auto& [name, root] : pending) {
    auto bytes = BR_TRY(get_table(name));
    BR_ASSERT(bytes.has_value(), "A staged table root has no table definition.");
    TableDefinition definition = BR_TRY(TableDefinition::from_bytes(*bytes));
    // The table is back at its stored root, so rewriting the definition would only change the
    // table tree for nothing.
    if (definition.root == root) continue;
    BR_ASSERT(definition.table_type == TableType::Normal, "A multimap table root was staged.");
    // Checksumming uses just the two widths, so Bytes will do here whatever order the table's keys
    // have.
    definition.root = BR_TRY(resolve_pending_checksums(
        *pages_, root, TreeTypes{definition.key_width, definition.value_width, tree_store::KeyOrder::Bytes}));
    BR_TRY(insert_definition(name, definition));
  }
  // This has to follow the loop, because every stored definition changes the table tree and would
  // make an earlier checksum stale.
  const auto resolved = BR_TRY(resolve_pending_checksums(*pages_, tree_.root(), tree_store::TABLE_TREE_TYPES));
  // The lock is taken only to store the result, after the page reads and checksums are done.
  std::lock_guard guard(root_->mutex);
  root_->root = resolved;
  return resolved;
}

}  // namespace velk
