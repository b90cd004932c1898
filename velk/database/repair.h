#pragma once
// Repair of a store that was not closed cleanly: verify the latest commit slot's trees by checksum (falling back
// to the other slot), rebuild the allocator state from every reachable page, store it and commit the same roots
// again under the next transaction id. Malformed stored data is a Corrupted error, never a stop.

#include <functional>

#include "base/result.h"
#include "velk/database/db.h"
#include "velk/page_store/page_manager.h"
#include "velk/tree_store/page_access.h"

namespace velk {

base::Result<void, DatabaseError> repair_database(PageManager& manager,
                                                  const std::shared_ptr<tree_store::PageStore>& pages,
                                                  const std::function<void(RepairProgress&)>& callback);

// Whether the tree under `root` has the expected checksum at every page (false for a malformed page).
base::Result<bool, StorageError> verify_tree_checksums(tree_store::PageStore& pages, PageNumber root,
                                                       Checksum expected, const tree_store::TreeTypes& types);

}  // namespace velk
