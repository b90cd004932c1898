#pragma once
// The backend this program runs on: a byte vector in memory under a reader-writer lock. Nothing reaches a disk;
// sync succeeds at once.

#include <shared_mutex>

#include "velk/page_store/storage_backend.h"

namespace velk {

class InMemoryBackend final : public StorageBackend {
 public:
  InMemoryBackend() = default;

  base::Result<std::uint64_t, IoError> len() const override;
  base::Result<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::uint64_t length) const override;
  base::Result<void, IoError> set_len(std::uint64_t length) override;
  base::Result<void, IoError> sync_data(bool eventual) override;
  base::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;

  // "InMemoryBackend(RwLock { data: <N bytes> })": the length, never the store's bytes.
  std::string debug() const override;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velk
