#pragma once
// Copy-on-write edits of one B-tree inside a write transaction: insert (replacing a present key) and delete.
// Pages allocated since the last commit are changed in place or freed at once; committed pages are never
// changed, and those an edit replaces go to the transaction's freed-page list.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velk/tree_store/btree_base.h"

namespace velk::tree_store {

// The tree's current root, shared with the owner of the tree (an open table or the write transaction).
struct RootSlot {
  std::mutex mutex;
  std::optional<BtreeRoot> root;
  // Views handed out over this tree's pages that an edit must not outlive (see TreeViews).
  std::shared_ptr<TreeViews> views = std::make_shared<TreeViews>();
};

// Committed pages the transaction replaced; the commit turns them into freed-tree entries.
struct FreedPages {
  std::mutex mutex;
  std::vector<PageNumber> pages;
};

// A tree edit that fails part-way may already have freed pages that the unchanged root still reaches, so the
// write transaction it belongs to must not commit: the first such error is kept here, every later edit and
// lookup through a MutableTree answers it again, and the commit must refuse (only a rollback is sound).
class EditFailure {
 public:
  bool failed() const;
  std::optional<StorageError> error() const;
  void record(const StorageError& error);

 private:
  mutable std::mutex mutex_;
  std::optional<StorageError> error_;
};

// Where an insert wrote the new value, for callers that fill a reserved value afterwards. Holding it keeps the
// leaf out for writing, so the tree must not be edited again until it is dropped.
struct WritableValue {
  WritablePage page;
  uint64_t offset = 0;
  uint64_t len = 0;
  TreePin pin;
  std::span<uint8_t> value_mut() { return page.memory_mut().subspan(offset, len); }
  Bytes value() const { return page.memory().subspan(offset, len); }
};

struct Sibling {
  std::vector<uint8_t> separator;
  PageNumber page;
  Checksum checksum;
};

struct InsertOutcome {
  PageNumber page;
  Checksum checksum;
  std::optional<Sibling> sibling;
  std::optional<ValueGuard> old_value;
  WritableValue inserted;
};

struct DeleteOutcome {
  enum class Kind : uint8_t { Replaced, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed };
  Kind kind = Kind::Replaced;
  PageNumber page;        // Replaced, BranchUnderfull, BranchCollapsed
  Checksum checksum;      // same
  std::optional<PageHandle> leaf;  // LeafUnderfull: the old leaf
  uint64_t removed = 0;   // LeafUnderfull: index of the removed pair
};

// The state of one edit. The caller holds the tree's freed-page list (and root slot) locked throughout.
class TreeEdit {
 public:
  TreeEdit(std::shared_ptr<PageStore> pages, std::vector<PageNumber>& freed, TreeTypes types, bool allow_in_place,
           std::shared_ptr<TreeViews> views);

  base::Result<InsertOutcome, StorageError> insert_into(PageHandle page, Checksum checksum, Bytes key,
                                                        Bytes value);
  base::Result<std::pair<DeleteOutcome, std::optional<ValueGuard>>, StorageError> delete_from(PageHandle page,
                                                                                             Checksum checksum,
                                                                                             Bytes key);
  // A replaced page: freed at once when the transaction allocated it, else recorded as freed.
  void release_page(PageNumber page);

  // The top levels: edit below the root and give the new root.
  struct InsertResult {
    std::optional<BtreeRoot> root;
    std::optional<ValueGuard> old_value;
    WritableValue inserted;
  };
  base::Result<InsertResult, StorageError> insert(std::optional<BtreeRoot> root, Bytes key, Bytes value);
  struct DeleteResult {
    std::optional<BtreeRoot> root;
    std::optional<ValueGuard> removed;
  };
  base::Result<DeleteResult, StorageError> remove(std::optional<BtreeRoot> root, Bytes key);

 private:
  base::Result<InsertOutcome, StorageError> insert_leaf(PageHandle page, Checksum checksum, Bytes key, Bytes value);
  base::Result<InsertOutcome, StorageError> insert_branch(PageHandle page, Bytes key, Bytes value);
  base::Result<std::pair<DeleteOutcome, std::optional<ValueGuard>>, StorageError> delete_leaf(PageHandle page,
                                                                                             Checksum checksum,
                                                                                             Bytes key);
  base::Result<std::pair<DeleteOutcome, std::optional<ValueGuard>>, StorageError> delete_branch(PageHandle page,
                                                                                               Checksum checksum,
                                                                                               Bytes key);
  base::Result<DeleteOutcome, StorageError> build_outcome(const BranchBuilder& builder);
  WritableValue writable_value(WritablePage page, uint64_t pair);

  std::shared_ptr<PageStore> pages_;
  std::vector<PageNumber>& freed_;
  TreeTypes types_;
  bool allow_in_place_;
  std::shared_ptr<TreeViews> views_;
  // Child pointers followed from the page the running step started at: bounded by MAX_TREE_DEPTH, so a cycle of
  // child pointers ends the edit instead of recursing without end.
  uint64_t depth_ = 0;
};

// The write side of one tree.
class MutableTree {
 public:
  MutableTree(std::shared_ptr<PageStore> pages, std::shared_ptr<RootSlot> root, std::shared_ptr<FreedPages> freed,
              std::shared_ptr<EditFailure> failure, TreeTypes types);

  struct Inserted {
    std::optional<ValueGuard> old_value;
    WritableValue inserted;
  };
  // Inserts or replaces; the old value comes back. Refuses (with the transaction's first edit error) once an
  // edit of the transaction failed.
  base::Result<Inserted, StorageError> insert(Bytes key, Bytes value);
  // Removes the key; the removed value comes back, none when the key was absent.
  base::Result<std::optional<ValueGuard>, StorageError> remove(Bytes key);
  // Looks the key up in the tree as this transaction sees it.
  base::Result<std::optional<ValueGuard>, StorageError> get(Bytes key);

  std::optional<BtreeRoot> root() const;
  const TreeTypes& types() const { return types_; }

 private:
  void check_no_views() const;

  std::shared_ptr<PageStore> pages_;
  std::shared_ptr<RootSlot> root_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<EditFailure> failure_;
  TreeTypes types_;
};

}  // namespace velk::tree_store
