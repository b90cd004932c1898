/*
 * Gives each record type one table per transaction, opened on first use and then served from a
 * list keyed by type identity. Lookups search that list, and only a miss opens a table. Tables
 * must end before their transaction, so commit and the destructors clear the list first. Engine
 * errors leave here wrapped once as Io, while a missing transaction is a fatal assertion and not
 * an error value.
 */
#include "tarnlock/lib.h"

#include <mutex>

#include "base/fatal.h"

namespace tarnlock {
namespace {
constexpr const char* NO_TRANSACTION = "Could not get transaction.";
}  // namespace

base::Result<TarnlockWrite, TarnlockError> Tarnlock::begin_write(const std::shared_ptr<velk::Database>& database) {
  auto transaction = database->begin_write();
  if (!transaction) return base::Err(TarnlockError::io(std::move(transaction).error()));
  return TarnlockWrite(std::move(transaction).value());
}

TarnlockRead Tarnlock::begin_read(const std::shared_ptr<velk::Database>& database) {
  return TarnlockRead(database->begin_read());
}

// ---- TarnlockWrite ---------------------------------------------------------------------------------------------

TarnlockWrite::TarnlockWrite(velk::WriteTransaction transaction) : transaction_(std::move(transaction)) {}

// The lock is not moved: the new wrapper gets its own, so no other thread may be using the old one
// during the move.
TarnlockWrite::TarnlockWrite(TarnlockWrite&& other) noexcept
    : tables_(std::move(other.tables_)), transaction_(std::move(other.transaction_)) {
  // A moved-from optional still counts as holding a value; without the reset the old wrapper would
  // pass the assertion and its destructor would end a hollow transaction.
  other.transaction_.reset();
}

// Clearing by hand fixes the order: members are destroyed in reverse order of declaration, which
// would end transaction_ before the tables.
TarnlockWrite::~TarnlockWrite() {
  // Every table stages its root before the transaction rolls back.
  tables_.clear();
  transaction_.reset();
}

base::Result<velk::Table*, TarnlockError> TarnlockWrite::open_into_list(TypeIdentity identity,
                                                                       const TableLayout& layout) const {
  BR_ASSERT(transaction_.has_value(), NO_TRANSACTION);
  // Every write table is opened here, so this one place is what TableAlreadyOpen names.
  static constexpr velk::Location OPENED_AT{"tarnlock/lib.cpp", __LINE__ + 1, 30};
  // Must stay directly below OPENED_AT: the location is counted as the next line, with column 30
  // where open_table begins.
  auto table = transaction_->open_table(layout.spec(), OPENED_AT);
  if (!table) return base::Err(TarnlockError::io(std::move(table).error()));
  return &tables_.append(identity, std::move(table).value());
}

base::Result<velk::Table*, TarnlockError> TarnlockWrite::table(TypeIdentity identity,
                                                              const TableLayout& layout) const {
  {
    std::shared_lock lock(tables_lock_);
    if (velk::Table* found = tables_.find(identity)) return found;
  }
  // A shared lock cannot be upgraded, so it is dropped and the list searched again: another thread
  // may have added the table in between.
  std::unique_lock lock(tables_lock_);
  if (velk::Table* found = tables_.find(identity)) return found;
  return open_into_list(identity, layout);
}

base::Result<velk::Table*, TarnlockError> TarnlockWrite::cached_or_open(TypeIdentity identity,
                                                                       const TableLayout& layout) {
  if (velk::Table* found = tables_.find(identity)) return found;
  return open_into_list(identity, layout);
}

base::Result<void, TarnlockError> TarnlockWrite::insert_bytes(velk::Table& table, std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> value) {
  auto replaced = table.insert(key, value);
  if (!replaced) return base::Err(TarnlockError::io(std::move(replaced).error()));
  return {};  // the replaced value's guard ends here, after the tree's locks were released
}

base::Result<std::optional<velk::ValueGuard>, TarnlockError> TarnlockWrite::get_bytes(
    velk::Table& table, std::span<const std::uint8_t> key) {
  auto found = table.get(key);
  if (!found) return base::Err(TarnlockError::io(std::move(found).error()));
  return std::move(found).value();
}

base::Result<void, TarnlockError> TarnlockWrite::commit() && {
  tables_.clear();
  BR_ASSERT(transaction_.has_value(), NO_TRANSACTION);
  // Taken out before committing, so the wrapper is empty even when the commit fails and its
  // destructor has nothing left to roll back.
  velk::WriteTransaction transaction = std::move(*transaction_);
  transaction_.reset();
  auto committed = transaction.commit();
  if (!committed) return base::Err(TarnlockError::io(std::move(committed).error()));
  return {};
}

// ---- TarnlockRead ----------------------------------------------------------------------------------------------

TarnlockRead::TarnlockRead(velk::ReadTransaction transaction) : transaction_(std::move(transaction)) {}

TarnlockRead::TarnlockRead(TarnlockRead&& other) noexcept
    : tables_(std::move(other.tables_)), transaction_(std::move(other.transaction_)) {
  other.transaction_.reset();
}

TarnlockRead::~TarnlockRead() {
  tables_.clear();
  transaction_.reset();
}

base::Result<const velk::ReadOnlyTable*, TarnlockError> TarnlockRead::table(TypeIdentity identity,
                                                                            const TableLayout& layout) const {
  {
    std::shared_lock lock(tables_lock_);
    if (const velk::ReadOnlyTable* found = tables_.find(identity)) return found;
  }
  // Two threads may miss together: the second finds the first one's table here instead of adding another.
  std::unique_lock lock(tables_lock_);
  if (const velk::ReadOnlyTable* found = tables_.find(identity)) return found;
  BR_ASSERT(transaction_.has_value(), NO_TRANSACTION);
  // Runs with the exclusive lock held, so lookups in other threads wait until the table is open.
  auto opened = transaction_->open_table(layout.spec());
  if (!opened) return base::Err(TarnlockError::io(std::move(opened).error()));
  // The outer result tells failure, the inner optional absence. Since absence is not remembered,
  // each later call for this type asks the snapshot again.
  if (!opened.value()) return static_cast<const velk::ReadOnlyTable*>(nullptr);  // never committed: cache nothing
  // Callers use this pointer after the lock is gone, so appending further tables must not move
  // existing ones.
  return &tables_.append(identity, std::move(*opened.value()));
}

base::Result<std::optional<velk::ValueGuard>, TarnlockError> TarnlockRead::get_bytes(
    const velk::ReadOnlyTable& table, std::span<const std::uint8_t> key) {
  auto found = table.get(key);
  if (!found) return base::Err(TarnlockError::io(std::move(found).error()));
  return std::move(found).value();
}

}  // namespace tarnlock
