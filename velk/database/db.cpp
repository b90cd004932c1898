#include "velk/database/db.h"

#include "base/fatal.h"
#include "velk/database/repair.h"
#include "velk/database/state.h"

namespace velk {

Database::Database(Passkey, std::shared_ptr<PageManager> page_manager, TransactionId next_transaction_id)
    : page_manager_(std::move(page_manager)),
      page_store_(std::make_shared<tree_store::PageManagerStore>(page_manager_)),
      tracker_(std::make_shared<TransactionTracker>()),
      next_transaction_id_(next_transaction_id.id) {}

Database::~Database() { page_manager_->close(); }

base::Result<std::shared_ptr<Database>, DatabaseError> Database::open(std::unique_ptr<StorageBackend> backend,
                                                                      OpenSettings settings) {
  auto opened = PageManager::open(
      std::move(backend), PageStoreSettings{settings.page_size, settings.read_cache_bytes, settings.write_buffer_bytes});
  if (!opened) return base::Err(opened.error());
  std::shared_ptr<PageManager> manager = std::move(opened).value();
  // A store whose recovery flag was set, or whose length differed from its layout, is repaired before use. Until
  // the Database exists a failure leaves the store as it was: nothing is closed or written.
  if (manager->needs_recovery()) {
    RepairProgress progress{0.0, false};
    if (settings.repair_callback) settings.repair_callback(progress);
    if (progress.aborted) return base::Err(DatabaseError(DatabaseError::RepairAborted{}));
    auto pages = std::make_shared<tree_store::PageManagerStore>(manager);
    BR_TRY(repair_database(*manager, pages, settings.repair_callback));
  }
  BR_TRY(manager->mark_recovery_required());
  const TransactionId next{manager->latest_transaction_id().id + 1};
  auto db = std::make_shared<Database>(Passkey{}, std::move(manager), next);

  // Restore the savepoint registrations; the transaction that reads them is rolled back.
  WriteTransaction txn = db->begin_write().value();
  const auto restore = [&]() -> base::Result<void, StorageError> {
    if (const auto next_id = BR_TRY(txn.load_next_savepoint_id())) db->tracker().set_savepoint_counter(*next_id);
    for (SavepointId id : BR_TRY(txn.list_persistent_savepoints())) {
      auto savepoint = txn.get_persistent_savepoint(id);
      if (!savepoint) {
        // A store closed cleanly is not verified at open, so a damaged savepoint table can list an id that its
        // own lookup then misses.
        const auto* storage = std::get_if<StorageError>(&savepoint.error().value);
        if (storage == nullptr) return base::Err(StorageError::corrupted("A listed persistent savepoint was not found"));
        return base::Err(*storage);
      }
      db->tracker().add_persistent_savepoint(id, savepoint->transaction_id);
    }
    return {};
  };
  BR_TRY(restore());
  BR_TRY(txn.abort());
  return db;
}

base::Result<WriteTransaction, TransactionError> Database::begin_write() {
  std::shared_ptr<Database> self = shared_from_this();
  TransactionId id;
  {
    std::unique_lock guard(live_writer_mutex_);
    writer_released_.wait(guard, [this] { return !live_writer_.has_value(); });
    id = TransactionId{next_transaction_id_.fetch_add(1)};
    live_writer_ = id;
  }
  const CommitSlot latest = page_manager_->latest_slot();
  return WriteTransaction(std::make_shared<detail::WriteState>(std::move(self), id, latest));
}

ReadTransaction Database::begin_read() {
  CommitSlot latest;
  const TransactionId id = tracker_->register_latest_read([&] {
    latest = page_manager_->latest_slot();
    return latest.transaction_id;
  });
  return ReadTransaction(std::make_shared<detail::ReadState>(shared_from_this(), id, latest.user_root));
}

void Database::end_write(TransactionId id) {
  {
    std::lock_guard guard(live_writer_mutex_);
    BR_ASSERT(live_writer_ == id, "The write transaction that ended was not the live writer.");
    live_writer_.reset();
  }
  writer_released_.notify_one();
}

}  // namespace velk
