/*
 * Bundles what a write or a read transaction needs for as long as it runs: the database, its page
 * store and the trees opened at the roots of a commit. A write state opens three trees that share
 * one failure record; the system and user trees also share one list of freed pages, while the
 * freed tree has its own. A read state opens only the user tree, and gives its transaction id back
 * to the tracker when it is destroyed.
 */
#pragma once
// The shared state behind a transaction handle: kept alive by the handle and by every table opened in it.

#include <atomic>
#include <map>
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
  // Nobody else can see the new slot yet, so its root is set without taking the slot's mutex.
  slot->root = root;
  return slot;
}

// Members are initialized in the order they are declared, whatever the constructor's list says.
// The database, page store, failure record and freed lists must therefore stay above the trees
// that receive them; a tree moved higher would be given pointers that are not yet set. As the
// first member, db is also destroyed last, after everything obtained from it.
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
  // Takes the pages released by edits of the freed tree itself, apart from those the system and
  // user trees release.
  std::shared_ptr<tree_store::FreedPages> deferred_frees = std::make_shared<tree_store::FreedPages>();

  std::mutex freed_tree_lock;
  // The same slot is handed to freed_tree, so this member and the tree refer to one root.
  std::shared_ptr<tree_store::RootSlot> freed_root;
  tree_store::MutableTree freed_tree;

  std::mutex system_lock;  // the system namespace
  TableTree system_tree;

  std::mutex savepoints_lock;
  std::vector<std::pair<SavepointId, TransactionId>> savepoints_to_release;
  std::map<SavepointId, TransactionId> savepoints_created;

  mutable std::mutex tables_lock;  // the table namespace
  absl::flat_hash_map<std::string, Location> tables_open;
  TableTree user_tree;

  TransactionId id;
  // These four are atomic, so they can be read and set without holding any of the locks above.
  std::atomic<bool> dirty{false};
  std::atomic<Durability> durability{Durability::FullSync};
  std::atomic<bool> completed{false};
  std::atomic<bool> ended{false};
};

// What a read transaction's table tree shares with the tree it reads through. The tree never edits, so its freed
// pages and failure stay empty: the three come from one allocation, as a read transaction starts often.
struct ReadTreeParts {
  tree_store::RootSlot root;
  tree_store::FreedPages freed;
  tree_store::EditFailure failure;

  static TableTree table_tree(std::shared_ptr<tree_store::PageManagerStore> pages, std::optional<BtreeRoot> root) {
    auto parts = std::make_shared<ReadTreeParts>();
    parts->root.root = root;
    // Each pointer aims at one field but shares ownership of the whole block, so the block lives
    // until the last of the three is dropped.
    return TableTree(std::move(pages), std::shared_ptr<tree_store::RootSlot>(parts, &parts->root),
                     std::shared_ptr<tree_store::FreedPages>(parts, &parts->freed),
                     std::shared_ptr<tree_store::EditFailure>(parts, &parts->failure));
  }
};

// The constructor registers nothing with the tracker, yet the destructor releases the id, so the
// read must already be registered when this is built.
struct ReadState {
  ReadState(std::shared_ptr<Database> database, TransactionId transaction_id, std::optional<BtreeRoot> user_root)
      : db(std::move(database)),
        pages(db->page_store()),
        tree(ReadTreeParts::table_tree(pages, user_root)),
        id(transaction_id) {}
  // The body runs before the members are destroyed, so db is still valid here.
  ~ReadState() { db->tracker().release_read(id); }
  // A copy would release the same read a second time.
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;

  std::shared_ptr<Database> db;
  std::shared_ptr<tree_store::PageManagerStore> pages;
  TableTree tree;
  TransactionId id;
};

}  // namespace velk::detail
