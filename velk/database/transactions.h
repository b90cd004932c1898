#pragma once
// Transactions of a Velk database and the tables they open.
//
//   auto db = Database::open(std::make_unique<InMemoryBackend>()).value();     // std::shared_ptr<Database>
//   {
//     WriteTransaction txn = db->begin_write().value();     // blocks while another write transaction lives
//     Table table = txn.open_table(spec).value();           // creates the table when it has no definition yet
//     table.insert(key, value).value();                     // -> the replaced value's guard, if any
//   }                                                       // (the Table must be dropped before commit)
//   txn.commit().value();                                   // durable by the transaction's durability
//   ReadTransaction read = db->begin_read();                // snapshot of the latest commit; never blocks
//   std::optional<ReadOnlyTable> t = read.open_table(spec).value();   // none: no commit created the table
//   std::optional<ValueGuard> v = t->get(key).value();
//
// Ownership: every transaction, table and read-only table holds a share of the Database, so the store stays open
// (and closes exactly once, when the last holder goes) however the holders are dropped. A Table or ReadOnlyTable
// also keeps its transaction's state alive; a read-only table keeps its snapshot registered until dropped.
//
// Rules (breaking one stops the program):
//   - a transaction and its tables are used by one thread at a time;
//   - every value guard and range of a Table is dropped before the next insert or remove on that Table;
//   - every Table is dropped before its transaction commits; a Table is not used after its transaction ended;
//   - value guards are dropped before the commit.
// Dropping a WriteTransaction that did not commit rolls it back (first) and then lets the next writer in.
//
// Failures: table opening gives TableError; edits and lookups StorageError; commit CommitError. A tree edit that
// fails part-way poisons the transaction: every later edit answers the first error and commit refuses it (and
// rolls back). A commit that fails makes the store need recovery: later commits are refused until it is reopened
// (which repairs it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <version>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.h"
#include "velk/database/savepoint.h"
#include "velk/database/table_tree.h"
#include "velk/database/transaction_tracker.h"
#include "velk/database/types.h"
#include "velk/tree_store/btree.h"
#include "velk/tree_store/btree_iters.h"
#include "velk/tree_store/btree_mutator.h"


namespace velk {

class Database;
using tree_store::Bytes;
using tree_store::TreeRange;
using tree_store::ValueGuard;

// How a write transaction's commit is made durable. Every transaction starts with FullSync.
enum class Durability : std::uint8_t { NoSync = 0, LazySync = 1, FullSync = 2, TwoPhase = 3 };

namespace detail {
struct WriteState;
struct ReadState;
}  // namespace detail

// A table opened for writing. Dropping it stages its root in the transaction; the commit stores it.
class Table {
 public:
  Table(Table&& other) noexcept = default;
  Table& operator=(Table&& other) noexcept;
  ~Table();

  const std::string& name() const { return name_; }
  // Inserts or replaces; the replaced value's guard comes back. A variable-width value longer than 3 GiB is
  // ValueTooLarge.
  base::Result<std::optional<ValueGuard>, StorageError> insert(Bytes key, Bytes value);
  base::Result<std::optional<ValueGuard>, StorageError> get(Bytes key);
  // The removed value's guard, none when the key was absent.
  base::Result<std::optional<ValueGuard>, StorageError> remove(Bytes key);
  // Entries in key order: all, those with keys >= key, those with keys < key.
  base::Result<TreeRange, StorageError> range();
  base::Result<TreeRange, StorageError> range_from(Bytes key);
  base::Result<TreeRange, StorageError> range_below(Bytes key);
  std::optional<BtreeRoot> root() const { return tree_.root(); }

 private:
  friend class WriteTransaction;
  Table(std::shared_ptr<detail::WriteState> txn, std::string name, std::shared_ptr<tree_store::RootSlot> root,
        tree_store::MutableTree tree);
  void check_live() const;
  void close();

  std::shared_ptr<detail::WriteState> txn_;
  std::string name_;
  std::shared_ptr<tree_store::RootSlot> root_;
  tree_store::MutableTree tree_;
};

// A table opened in a read transaction: the snapshot's root, read only.
class ReadOnlyTable {
 public:
  const std::string& name() const { return name_; }
  base::Result<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  base::Result<TreeRange, StorageError> range() const;
  base::Result<TreeRange, StorageError> range_from(Bytes key) const;
  base::Result<TreeRange, StorageError> range_below(Bytes key) const;
  std::optional<BtreeRoot> root() const { return root_; }

 private:
  friend class ReadTransaction;
  ReadOnlyTable(std::shared_ptr<detail::ReadState> txn, std::string name, std::optional<BtreeRoot> root,
                std::optional<PageHandle> root_page, tree_store::TreeTypes types);

  std::shared_ptr<detail::ReadState> txn_;
  std::string name_;
  std::optional<BtreeRoot> root_;
  std::optional<PageHandle> root_page_;
  tree_store::TreeTypes types_;
};

class ReadTransaction {
 public:
  ReadTransaction(ReadTransaction&&) noexcept = default;
  ReadTransaction& operator=(ReadTransaction&&) noexcept = default;
  ~ReadTransaction() = default;  // the registration ends with the last of this and its tables

  // None when the snapshot has no definition under the name (no error, nothing changes).
  base::Result<std::optional<ReadOnlyTable>, TableError> open_table(const TableSpec& spec);
  // The id of the commit this transaction reads.
  TransactionId transaction_id() const;

 private:
  friend class Database;
  explicit ReadTransaction(std::shared_ptr<detail::ReadState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReadState> state_;
};

class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&& other) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&& other) noexcept;
  // Rolls back unless completed (or the store needs recovery), then releases the writer slot.
  ~WriteTransaction();

  TransactionId transaction_id() const;
  Durability durability() const;
  void set_durability(Durability durability);

  // Opens (creating when absent) a table: TableAlreadyOpen while a Table of that name from this transaction is
  // alive; the definition's checks otherwise (kind, alignments, type names, key width, value width).
  // The position recorded for the TableAlreadyOpen error is the caller's. (A default argument that builds a
  // Location from __builtin_LINE() takes the declaration's line with GCC, so the position comes in as its own
  // default arguments.)
#if defined(__cpp_lib_source_location)
  base::Result<Table, TableError> open_table(const TableSpec& spec,
                                             std::source_location where = std::source_location::current()) {
    return open_table(spec, Location{where.file_name(), where.line(), where.column()});
  }
#else
  base::Result<Table, TableError> open_table(const TableSpec& spec, const char* file = __builtin_FILE(),
                                             std::uint32_t line = __builtin_LINE(),
                                             std::uint32_t column = __builtin_COLUMN()) {
    return open_table(spec, Location{file, line, column});
  }
#endif
  base::Result<Table, TableError> open_table(const TableSpec& spec, Location where);

  // Commits by the durability and ends the transaction (the writer slot is free afterwards), also on failure.
  base::Result<void, CommitError> commit();
  // Throws away everything since the last commit and ends the transaction.
  base::Result<void, StorageError> abort();

  // Pins the latest committed state (its roots, transaction id and region allocator states) as a persistent
  // savepoint stored in the system tree: its pages are not reused while it lives. InvalidSavepoint under NoSync or
  // LazySync durability. Rolled back with the transaction; otherwise it lives until deleted and committed.
  base::Result<SavepointId, SavepointError> persistent_savepoint();
  // Makes the user tables what they were in the savepoint's state. Pages of the current tables that the savepoint
  // does not use are freed like any replaced page; pages of the savepoint that later commits freed are taken back
  // from the freed tree. Only before this transaction opened a user table (else InvalidSavepoint).
  base::Result<void, SavepointError> restore_savepoint(SavepointId id);
  // Removes a persistent savepoint; its pages are released once this transaction commits.
  base::Result<void, SavepointError> delete_persistent_savepoint(SavepointId id);

  // The savepoint tables of the system tree.
  base::Result<std::optional<SavepointId>, StorageError> load_next_savepoint_id();
  base::Result<std::vector<SavepointId>, StorageError> list_persistent_savepoints();
  base::Result<SavepointRecord, SavepointError> get_persistent_savepoint(SavepointId id);

  // Inspection for tests: the user tree's staged roots and open tables, and the freed-page lists.
  std::vector<std::pair<std::string, std::optional<BtreeRoot>>> staged_roots() const;
  std::vector<PageNumber> freed_pages() const;

 private:
  friend class Database;
  explicit WriteTransaction(std::shared_ptr<detail::WriteState> state) : state_(std::move(state)) {}
  detail::WriteState& state() const;
  void finish();
  base::Result<void, StorageError> commit_durable(bool eventual, bool two_phase);
  base::Result<void, StorageError> commit_non_durable();
  struct TreeRoots {
    std::optional<BtreeRoot> user;
    std::optional<BtreeRoot> system;
  };
  // Writes the staged table roots into the user and system table trees and returns both trees' roots.
  base::Result<TreeRoots, StorageError> flush_table_trees();
  base::Result<void, StorageError> release_old_freed_pages(TransactionId oldest);
  base::Result<void, StorageError> record_freed_pages(bool include_deferred);
  base::Result<std::optional<BtreeRoot>, StorageError> resolve_freed_checksums();
  base::Result<void, StorageError> rollback();
  base::Result<std::optional<SavepointRecord>, StorageError> remove_savepoint_record(SavepointId id);

  std::shared_ptr<detail::WriteState> state_;
};

}  // namespace velk
