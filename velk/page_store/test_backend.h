#pragma once
// A backend for tests: bytes in memory that outlive the backend object (so a store can be closed and opened again
// over the same bytes), counters of every call, a hook that sees the bytes at each sync, and failures on demand.
//
//   auto disk = std::make_shared<TestBackend::Disk>();
//   auto backend = std::make_unique<TestBackend>(disk);   // a second TestBackend(disk) sees the same bytes
//   disk->fail(TestBackend::Op::SyncData, /*after=*/1);   // the second sync and every later one fail
//   disk->heal();                                         // no more failures
//
// It behaves like InMemoryBackend otherwise (same range rule and range error).

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "velk/page_store/storage_backend.h"

namespace velk {

class TestBackend final : public StorageBackend {
 public:
  enum class Op : std::uint8_t { Len, Read, SetLen, SyncData, Write };
  static constexpr std::size_t kOps = 5;

  // The failure every injected fault returns.
  static IoError injected_error() { return IoError{IoErrorKind::Other, std::string("Injected failure.")}; }

  class Disk {
   public:
    // After `after` more successful calls of `op`, every call of it fails until heal().
    void fail(Op op, std::uint64_t after = 0);
    void heal();
    // Calls of `op` so far (failed ones included).
    std::uint64_t calls(Op op) const;
    // The `eventual` flag of every sync so far, in order.
    std::vector<bool> sync_flags() const;
    // Runs inside every successful sync with the bytes as they are then.
    void on_sync(std::function<void(std::span<const std::uint8_t>)> hook);
    // Runs inside every successful write with the bytes as they are after it.
    void on_write(std::function<void(std::span<const std::uint8_t>)> hook);
    std::vector<std::uint8_t> bytes() const;
    void set_bytes(std::vector<std::uint8_t> bytes);

   private:
    friend class TestBackend;
    // Counts a call and says whether it fails. Lock held.
    bool fails(Op op);

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
    std::array<std::uint64_t, kOps> calls_{};
    std::array<std::optional<std::uint64_t>, kOps> fail_after_{};
    std::vector<bool> sync_flags_;
    std::function<void(std::span<const std::uint8_t>)> on_sync_;
    std::function<void(std::span<const std::uint8_t>)> on_write_;
  };

  explicit TestBackend(std::shared_ptr<Disk> disk = std::make_shared<Disk>()) : disk_(std::move(disk)) {}
  const std::shared_ptr<Disk>& disk() const { return disk_; }

  base::Result<std::uint64_t, IoError> len() const override;
  base::Result<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::uint64_t length) const override;
  base::Result<void, IoError> set_len(std::uint64_t length) override;
  base::Result<void, IoError> sync_data(bool eventual) override;
  base::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::string debug() const override;

 private:
  std::shared_ptr<Disk> disk_;
};

}  // namespace velk
