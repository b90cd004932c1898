#pragma once
// The Velk database: one open store, shared by its holders, with one writer at a time and any number of readers.
//
//   Database::open(backend, settings) -> std::shared_ptr<Database> or DatabaseError
//     Creates a store on a backend that does not start with the store magic; otherwise checks the stored header
//     (a foreign or inconsistent one is a Corrupted storage error), repairs a store that was not closed cleanly
//     (the repair callback sees 0.0, [0.3 when the other commit slot is used], 0.6, 0.9 and may abort), marks
//     the store open on storage and restores the savepoint registrations.
//   begin_write() blocks while another write transaction lives; begin_read() never blocks.
//   The store closes cleanly (allocator state stored, recovery flag cleared) when the last holder goes: the last
//   std::shared_ptr<Database>, transaction or table.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "velk/database/transaction_tracker.h"
#include "velk/database/transactions.h"
#include "velk/page_store/page_manager.h"
#include "velk/page_store/storage_backend.h"
#include "velk/tree_store/page_access.h"

namespace velk {

// Handed to the repair callback at each stage of a repair; setting `aborted` stops the repair (and the open).
struct RepairProgress {
  double progress = 0.0;
  bool aborted = false;
};

struct OpenSettings {
  std::uint64_t page_size = 4096;
  std::uint64_t read_cache_bytes = 966367638;
  std::uint64_t write_buffer_bytes = 107374182;
  std::function<void(RepairProgress&)> repair_callback;  // may be empty
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  static base::Result<std::shared_ptr<Database>, DatabaseError> open(std::unique_ptr<StorageBackend> backend,
                                                                     OpenSettings settings = {});
  // The clean close of the store.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Result<WriteTransaction, TransactionError> begin_write();
  ReadTransaction begin_read();

  PageManager& page_manager() { return *page_manager_; }
  const std::shared_ptr<tree_store::PageManagerStore>& page_store() const { return page_store_; }
  TransactionTracker& tracker() { return *tracker_; }

 private:
  friend class WriteTransaction;
  struct Passkey {};

 public:
  Database(Passkey, std::shared_ptr<PageManager> page_manager, TransactionId next_transaction_id);

 private:
  void end_write(TransactionId id);

  std::shared_ptr<PageManager> page_manager_;
  std::shared_ptr<tree_store::PageManagerStore> page_store_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::atomic<std::uint64_t> next_transaction_id_;
  std::mutex live_writer_mutex_;
  std::optional<TransactionId> live_writer_;
  std::condition_variable writer_released_;
};

}  // namespace velk
