/*
 * Simulates storage in memory, with call counts, hooks and failures on demand. Each backend
 * operation locks the shared Disk, passes through fails(), and only then touches the bytes. Hooks
 * run with that lock held, so they must not call back into the Disk or a backend over it.
 */
#include "velk/page_store/test_backend.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk {

// Replaces an earlier countdown for this operation; calls made before now do not count towards it.
void TestBackend::Disk::fail(Op op, std::uint64_t after) {
  std::lock_guard guard(mutex_);
  fail_after_[static_cast<std::size_t>(op)] = after;
}

// Ends the failures only; call counts, sync flags, hooks and bytes stay.
void TestBackend::Disk::heal() {
  std::lock_guard guard(mutex_);
  fail_after_.fill(std::nullopt);
}

std::uint64_t TestBackend::Disk::calls(Op op) const {
  std::lock_guard guard(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

std::vector<bool> TestBackend::Disk::sync_flags() const {
  std::lock_guard guard(mutex_);
  return sync_flags_;
}

void TestBackend::Disk::on_sync(std::function<void(std::span<const std::uint8_t>)> hook) {
  std::lock_guard guard(mutex_);
  on_sync_ = std::move(hook);
}

void TestBackend::Disk::on_write(std::function<void(std::span<const std::uint8_t>)> hook) {
  std::lock_guard guard(mutex_);
  on_write_ = std::move(hook);
}

std::vector<std::uint8_t> TestBackend::Disk::bytes() const {
  std::lock_guard guard(mutex_);
  return bytes_;
}

// Swaps the contents and the length without counting a call or running a hook.
void TestBackend::Disk::set_bytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard guard(mutex_);
  bytes_ = std::move(bytes);
}

// With after = 1 the first call lowers the countdown to 0 and succeeds, and the second fails. The
// zero is then left in place, so later calls fail too.
bool TestBackend::Disk::fails(Op op) {
  const auto i = static_cast<std::size_t>(op);
  ++calls_[i];
  auto& after = fail_after_[i];
  if (!after) return false;
  if (*after == 0) return true;
  --*after;
  return false;
}

base::Result<std::uint64_t, IoError> TestBackend::len() const {
  std::lock_guard guard(disk_->mutex_);
  if (disk_->fails(Op::Len)) return base::Err(injected_error());
  return std::uint64_t{disk_->bytes_.size()};
}

base::Result<std::vector<std::uint8_t>, IoError> TestBackend::read(std::uint64_t offset, std::uint64_t length) const {
  std::lock_guard guard(disk_->mutex_);
  if (disk_->fails(Op::Read)) return base::Err(injected_error());
  const auto& b = disk_->bytes_;
  // Checked before the iterator arithmetic, so offset + length cannot overflow there. The call has
  // already been counted, even when the range is refused.
  if (!range_inside(offset, length, b.size())) return base::Err(IoError::out_of_range());
  return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(offset),
                                   b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

base::Result<void, IoError> TestBackend::set_len(std::uint64_t length) {
  std::lock_guard guard(disk_->mutex_);
  if (disk_->fails(Op::SetLen)) return base::Err(injected_error());
  disk_->bytes_.resize(length);
  return {};
}

base::Result<void, IoError> TestBackend::sync_data(bool eventual) {
  std::lock_guard guard(disk_->mutex_);
  // Recorded before the failure check, so failed syncs leave their flag too.
  disk_->sync_flags_.push_back(eventual);
  if (disk_->fails(Op::SyncData)) return base::Err(injected_error());
  // The hook gets a view of the live bytes, so it must copy what it wants to keep.
  if (disk_->on_sync_) disk_->on_sync_(disk_->bytes_);
  return {};
}

base::Result<void, IoError> TestBackend::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(disk_->mutex_);
  if (disk_->fails(Op::Write)) return base::Err(injected_error());
  auto& b = disk_->bytes_;
  // Both checks precede the copy, so a failing write changes nothing.
  if (!range_inside(offset, bytes.size(), b.size())) return base::Err(IoError::out_of_range());
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  if (disk_->on_write_) disk_->on_write_(b);
  return {};
}

// Reads the size directly, so it adds no Len call and cannot be made to fail.
std::string TestBackend::debug() const {
  std::lock_guard guard(disk_->mutex_);
  return fmt::format("TestBackend(<{} bytes>)", disk_->bytes_.size());
}

}  // namespace velk
