/*
 * Counts how many users each snapshot has, so that a durable commit can ask for the oldest one
 * still needed. Reads, savepoints and non-durable commits all add to the same counts in
 * live_reads_. Each registration needs one matching release.
 */
#include "velk/database/transaction_tracker.h"

#include "base/fatal.h"

namespace velk {

void TransactionTracker::register_locked(TransactionId id) { ++live_reads_[id]; }

void TransactionTracker::release_locked(TransactionId id) {
  auto it = live_reads_.find(id);
  BR_ASSERT(it != live_reads_.end(), "A snapshot was released that was not registered.");
  // Entries at zero are erased, so the map's first key is the oldest id in use. With two reads on
  // 7 and one on 9, the oldest stays 7 until both are released.
  if (--it->second == 0) live_reads_.erase(it);
}

void TransactionTracker::register_read(TransactionId id) {
  std::lock_guard guard(mutex_);
  register_locked(id);
}

TransactionId TransactionTracker::register_latest_read(const std::function<TransactionId()>& latest) {
  std::lock_guard guard(mutex_);
  // No release or query can come between reading the id and counting it. The callback must not
  // call the tracker, whose mutex is not recursive.
  const TransactionId id = latest();
  register_locked(id);
  return id;
}

void TransactionTracker::release_read(TransactionId id) {
  std::lock_guard guard(mutex_);
  release_locked(id);
}

void TransactionTracker::add_persistent_savepoint(SavepointId savepoint, TransactionId id) {
  std::lock_guard guard(mutex_);
  register_locked(id);
  valid_savepoints_.insert(savepoint);
}

void TransactionTracker::release_savepoint(SavepointId savepoint, TransactionId id) {
  std::lock_guard guard(mutex_);
  valid_savepoints_.erase(savepoint);
  release_locked(id);
}

void TransactionTracker::set_savepoint_counter(SavepointId value) {
  std::lock_guard guard(mutex_);
  BR_ASSERT(valid_savepoints_.empty(), "assertion failed: self.valid_savepoints.is_empty()");
  next_savepoint_id_ = value;
}

void TransactionTracker::add_non_durable_commit(TransactionId id) {
  std::lock_guard guard(mutex_);
  // Commit 8 keeps snapshot 7 registered; id 0 has no predecessor, and the release loop skips it
  // likewise.
  if (id.id != 0) register_locked(TransactionId{id.id - 1});
  non_durable_commits_.push_back(id);
}

void TransactionTracker::release_non_durable_commits() {
  std::lock_guard guard(mutex_);
  for (TransactionId id : non_durable_commits_) {
    if (id.id != 0) release_locked(TransactionId{id.id - 1});
  }
  non_durable_commits_.clear();
}

std::optional<TransactionId> TransactionTracker::oldest_live_read() const {
  std::lock_guard guard(mutex_);
  if (live_reads_.empty()) return std::nullopt;
  return live_reads_.begin()->first;
}

bool TransactionTracker::any_savepoint() const {
  std::lock_guard guard(mutex_);
  return !valid_savepoints_.empty();
}

std::map<TransactionId, std::uint64_t> TransactionTracker::live_reads() const {
  std::lock_guard guard(mutex_);
  return live_reads_;
}

std::vector<TransactionId> TransactionTracker::non_durable_commits() const {
  std::lock_guard guard(mutex_);
  return non_durable_commits_;
}

std::set<SavepointId> TransactionTracker::valid_savepoints() const {
  std::lock_guard guard(mutex_);
  return valid_savepoints_;
}

SavepointId TransactionTracker::next_savepoint_id() const {
  std::lock_guard guard(mutex_);
  return next_savepoint_id_;
}

}  // namespace velk
