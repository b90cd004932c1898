#include "velk/page_store/in_memory_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace velk {

base::Result<std::uint64_t, IoError> InMemoryBackend::len() const {
  std::shared_lock guard(lock_);
  return std::uint64_t{bytes_.size()};
}

base::Result<std::vector<std::uint8_t>, IoError> InMemoryBackend::read(std::uint64_t offset,
                                                                        std::uint64_t length) const {
  std::shared_lock guard(lock_);
  if (!range_inside(offset, length, bytes_.size())) return base::Err(IoError::out_of_range());
  return std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                   bytes_.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

base::Result<void, IoError> InMemoryBackend::set_len(std::uint64_t length) {
  std::unique_lock guard(lock_);
  if (length > bytes_.size()) bytes_.reserve(length);
  // resize zero-fills growth, including bytes an earlier truncation cut off.
  bytes_.resize(length);
  return {};
}

base::Result<void, IoError> InMemoryBackend::sync_data(bool) { return {}; }

base::Result<void, IoError> InMemoryBackend::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::unique_lock guard(lock_);
  if (!range_inside(offset, bytes.size(), bytes_.size())) return base::Err(IoError::out_of_range());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

std::string InMemoryBackend::debug() const {
  std::shared_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return "InMemoryBackend(RwLock { data: <locked> })";
  return fmt::format("InMemoryBackend(RwLock {{ data: <{} bytes> }})", bytes_.size());
}

}  // namespace velk
