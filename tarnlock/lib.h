#pragma once
// Tarnlock: one table per record type over a Velk store. Callers name a record type (see record_type.h), never a
// table: a wrapper opens the type's table on first use, keeps it for the rest of the transaction, and turns values
// into the table's bytes and back. Every failure comes back as a TarnlockError: engine errors boxed once into Io,
// encoder errors into Serialize, decoder errors into Deserialize. Nothing here retries or logs.
//
//   auto write = BR_TRY(Tarnlock::begin_write(db));
//   BR_TRY(write.insert<SavedRegionDirtiness>(key, 0));
//   BR_TRY(std::move(write).commit());              // dropping it instead rolls everything back
//
//   TarnlockRead read = Tarnlock::begin_read(db);    // sees the latest commit as of now, whatever follows
//   std::optional<std::uint8_t> dirty = BR_TRY(read.get<SavedRegionDirtiness>(key));

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tarnlock/record_type.h"
#include "tarnlock/table_list.h"
#include "velk/database/db.h"
#include "velk/page_store/errors.h"

namespace tarnlock {

using velk::TarnlockError;

template <RecordType R>
using RecordKey = std::span<const std::uint8_t, R::key_width>;

namespace detail {
// Decodes a found value and lets its page go; a decoder error becomes Deserialize.
template <RecordType R>
base::Result<std::optional<typename R::Value>, TarnlockError> decode(std::optional<velk::ValueGuard> guard) {
  if (!guard) return std::optional<typename R::Value>();
  auto decoded = R::decode(guard->value());
  guard.reset();
  if constexpr (detail::is_result<decltype(decoded)>) {
    if (!decoded) return base::Err(TarnlockError::deserialize(std::move(decoded).error()));
    return std::optional<typename R::Value>(std::move(decoded).value());
  } else {
    return std::optional<typename R::Value>(std::move(decoded));
  }
}
}  // namespace detail

class TarnlockWrite;
class TarnlockRead;

struct Tarnlock {
  // Waits while another write transaction is live.
  static base::Result<TarnlockWrite, TarnlockError> begin_write(const std::shared_ptr<velk::Database>& database);
  static TarnlockRead begin_read(const std::shared_ptr<velk::Database>& database);
};

// The store's one write transaction with the tables it opened. Used by one thread at a time, as the store's write
// tables are.
class TarnlockWrite {
 public:
  TarnlockWrite(TarnlockWrite&& other) noexcept;
  TarnlockWrite& operator=(TarnlockWrite&&) = delete;
  // Without commit: ends the tables, then rolls the transaction back.
  ~TarnlockWrite();

  // The record type's table, opened on first use (which marks the transaction dirty and, for a table that does
  // not exist yet, creates its definition).
  template <RecordType R>
  base::Result<velk::Table*, TarnlockError> table() const {
    return table(type_identity<R>(), layout_of<R>());
  }

  // Inserts or replaces the key's value.
  template <RecordType R>
  base::Result<void, TarnlockError> insert(RecordKey<R> key, const typename R::Value& value) {
    velk::Table* table = BR_TRY(cached_or_open(type_identity<R>(), layout_of<R>()));
    auto encoded = R::encode(value);
    if constexpr (detail::is_result<decltype(encoded)>) {
      if (!encoded) return base::Err(TarnlockError::serialize(std::move(encoded).error()));
      return insert_bytes(*table, key, std::move(encoded).value());
    } else {
      return insert_bytes(*table, key, encoded);
    }
  }

  // The key's value as this transaction sees it (its own inserts included), none when absent.
  template <RecordType R>
  base::Result<std::optional<typename R::Value>, TarnlockError> get(RecordKey<R> key) const {
    velk::Table* table = BR_TRY(this->table<R>());
    return detail::decode<R>(BR_TRY(get_bytes(*table, key)));
  }

  // Ends every table in order of opening and commits durably; the wrapper is gone either way.
  base::Result<void, TarnlockError> commit() &&;

 private:
  friend struct Tarnlock;
  explicit TarnlockWrite(velk::WriteTransaction transaction);

  base::Result<velk::Table*, TarnlockError> table(TypeIdentity identity, const TableLayout& layout) const;
  // Exclusive access: no lock.
  base::Result<velk::Table*, TarnlockError> cached_or_open(TypeIdentity identity, const TableLayout& layout);
  base::Result<velk::Table*, TarnlockError> open_into_list(TypeIdentity identity, const TableLayout& layout) const;
  static base::Result<void, TarnlockError> insert_bytes(velk::Table& table, std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> value);
  static base::Result<std::optional<velk::ValueGuard>, TarnlockError> get_bytes(velk::Table& table,
                                                                              std::span<const std::uint8_t> key);

  mutable TableList<velk::Table> tables_;
  mutable std::shared_mutex tables_lock_;
  // Present from begin until the commit takes it. Declared last: the tables end before it.
  mutable std::optional<velk::WriteTransaction> transaction_;
};

// A snapshot of the latest commit at its begin. May be read from several threads at once.
class TarnlockRead {
 public:
  TarnlockRead(TarnlockRead&& other) noexcept;
  TarnlockRead& operator=(TarnlockRead&&) = delete;
  ~TarnlockRead();

  // The key's value, none when the key or the whole table is absent from the snapshot.
  template <RecordType R>
  base::Result<std::optional<typename R::Value>, TarnlockError> get(RecordKey<R> key) const {
    const velk::ReadOnlyTable* table = BR_TRY(this->table(type_identity<R>(), layout_of<R>()));
    if (table == nullptr) return std::optional<typename R::Value>();
    return detail::decode<R>(BR_TRY(get_bytes(*table, key)));
  }

  // The record type's table, opened and cached on first use; null when no commit before this snapshot created
  // it (nothing is cached then).
  template <RecordType R>
  base::Result<const velk::ReadOnlyTable*, TarnlockError> table() const {
    return table(type_identity<R>(), layout_of<R>());
  }
  base::Result<const velk::ReadOnlyTable*, TarnlockError> table(TypeIdentity identity,
                                                                const TableLayout& layout) const;

 private:
  friend struct Tarnlock;
  explicit TarnlockRead(velk::ReadTransaction transaction);
  static base::Result<std::optional<velk::ValueGuard>, TarnlockError> get_bytes(const velk::ReadOnlyTable& table,
                                                                              std::span<const std::uint8_t> key);

  mutable TableList<velk::ReadOnlyTable> tables_;
  mutable std::shared_mutex tables_lock_;
  mutable std::optional<velk::ReadTransaction> transaction_;
};

}  // namespace tarnlock
