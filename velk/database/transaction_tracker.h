#pragma once
// Which committed snapshots are still in use: by read transactions, by savepoints and by commits not yet made
// durable. The durable commit frees only pages that no registered snapshot can reach. Every operation takes the
// tracker's mutex itself; register_latest_read calls its function under that mutex (the one place another lock,
// the page manager's state lock, is taken inside it).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "velk/page_store/types.h"

namespace velk {

using SavepointId = std::uint64_t;

class TransactionTracker {
 public:
  void register_read(TransactionId id);
  // Registers on the id `latest` gives, read under the tracker's mutex; returns it.
  TransactionId register_latest_read(const std::function<TransactionId()>& latest);
  void release_read(TransactionId id);
  void add_persistent_savepoint(SavepointId savepoint, TransactionId id);
  void release_savepoint(SavepointId savepoint, TransactionId id);
  void set_savepoint_counter(SavepointId value);
  void add_non_durable_commit(TransactionId id);
  void release_non_durable_commits();
  std::optional<TransactionId> oldest_live_read() const;
  bool any_savepoint() const;

  // Inspection.
  std::map<TransactionId, std::uint64_t> live_reads() const;
  std::vector<TransactionId> non_durable_commits() const;
  std::set<SavepointId> valid_savepoints() const;
  SavepointId next_savepoint_id() const;

 private:
  void register_locked(TransactionId id);
  void release_locked(TransactionId id);

  mutable std::mutex mutex_;
  std::vector<TransactionId> non_durable_commits_;
  SavepointId next_savepoint_id_ = 0;
  std::map<TransactionId, std::uint64_t> live_reads_;
  std::set<SavepointId> valid_savepoints_;
};

}  // namespace velk
