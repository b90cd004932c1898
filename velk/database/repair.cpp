#include "velk/database/repair.h"

#include "velk/database/table_tree.h"

namespace velk {

using tree_store::TreeTypes;

base::Result<bool, StorageError> verify_tree_checksums(tree_store::PageStore& pages, PageNumber root,
                                                       Checksum expected, const TreeTypes& types) {
  PageHandle page = BR_TRY(pages.get_page(root, PageHint::None));
  const auto memory = page.memory();
  const auto end = page_used_end(memory, types);
  if (!end || *end > memory.size()) return false;
  if (xxh3_checksum(memory.first(*end)) != expected) return false;
  if (memory[0] == tree_store::LEAF) return true;
  const std::uint64_t n = static_cast<std::uint64_t>(memory[2] | (memory[3] << 8));
  // The child table lies inside the used bytes, which were just found to be inside the page.
  for (std::uint64_t i = 0; i <= n; ++i) {
    const PageNumber child = PageNumber::from_bytes(memory.subspan(8 + 16 * (n + 1) + 8 * i, 8));
    const Checksum sum = Checksum::from_bytes(memory.subspan(8 + 16 * i, 16));
    if (!BR_TRY(verify_tree_checksums(pages, child, sum, types))) return false;
  }
  return true;
}

base::Result<void, DatabaseError> repair_database(PageManager&, const std::shared_ptr<tree_store::PageStore>&,
                                                  const std::function<void(RepairProgress&)>&) {
  return base::Err(DatabaseError(StorageError::corrupted("Repair is not available yet")));
}

}  // namespace velk
