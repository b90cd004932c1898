#pragma once
// The shared state behind a transaction handle: kept alive by the handle and by every table opened in it.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "velk/database/db.h"
#include "velk/database/table_tree.h"
#include "velk/database/transactions.h"

namespace velk::detail {

inline std::shared_ptr<tree_store::RootSlot> root_slot(std::optional<BtreeRoot> root) {
  auto slot = std::make_shared<tree_store::RootSlot>();
  slot->root = root;
  return slot;
}

struct WriteState {
  WriteState(std::shared_ptr<Database> database, TransactionId transaction_id, const CommitSlot& latest)
      : db(std::move(database)),
        pages(db->page_store()),
        manager(db->page_manager()),
        freed_root(root_slot(latest.freed_root)),
        freed_tree(pages, freed_root, deferred_frees, failure, tree_store::FREED_TREE_TYPES),
        system_tree(pages, root_slot(latest.system_root), freed_pages, failure),
        user_tree(pages, root_slot(latest.user_root), freed_pages, failure),
        id(transaction_id) {}

  std::shared_ptr<Database> db;
  std::shared_ptr<tree_store::PageManagerStore> pages;
  PageManager& manager;
  std::shared_ptr<tree_store::EditFailure> failure = std::make_shared<tree_store::EditFailure>();
  std::shared_ptr<tree_store::FreedPages> freed_pages = std::make_shared<tree_store::FreedPages>();
  std::shared_ptr<tree_store::FreedPages> deferred_frees = std::make_shared<tree_store::FreedPages>();

  std::mutex freed_tree_lock;
  std::shared_ptr<tree_store::RootSlot> freed_root;
  tree_store::MutableTree freed_tree;

  std::mutex system_lock;  // the system namespace
  TableTree system_tree;

  std::mutex savepoints_lock;
  std::vector<std::pair<SavepointId, TransactionId>> savepoints_to_release;

  mutable std::mutex tables_lock;  // the table namespace
  absl::flat_hash_map<std::string, Location> tables_open;
  TableTree user_tree;

  TransactionId id;
  std::atomic<bool> dirty{false};
  std::atomic<Durability> durability{Durability::FullSync};
  std::atomic<bool> completed{false};
  std::atomic<bool> ended{false};
};

struct ReadState {
  ReadState(std::shared_ptr<Database> database, TransactionId transaction_id, std::optional<BtreeRoot> user_root)
      : db(std::move(database)),
        pages(db->page_store()),
        tree(pages, root_slot(user_root), std::make_shared<tree_store::FreedPages>(),
             std::make_shared<tree_store::EditFailure>()),
        id(transaction_id) {}
  ~ReadState() { db->tracker().release_read(id); }
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;

  std::shared_ptr<Database> db;
  std::shared_ptr<tree_store::PageManagerStore> pages;
  TableTree tree;
  TransactionId id;
};

}  // namespace velk::detail
