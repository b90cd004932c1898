#pragma once
// The page-facing surface the B-tree code is written against: page numbers, checksums, storage errors, read
// handles, writable pages and the narrow set of page-manager operations a tree edit needs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velk::tree_store {

struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  uint64_t to_u64() const {
    return (uint64_t{page_index} & 0xFFFFF) | ((uint64_t{region} & 0xFFFFF) << 20) | (uint64_t{page_order} << 59);
  }
  static PageNumber from_u64(uint64_t word) {
    return PageNumber{static_cast<uint32_t>((word >> 20) & 0xFFFFF), static_cast<uint32_t>(word & 0xFFFFF),
                      static_cast<uint8_t>(word >> 59)};
  }
  friend bool operator==(const PageNumber&, const PageNumber&) = default;
  friend auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

using Checksum = unsigned __int128;

struct BtreeRoot {
  PageNumber root;
  Checksum checksum = 0;
  friend bool operator==(const BtreeRoot&, const BtreeRoot&) = default;
};

struct StorageError {
  enum class Kind : uint8_t { Corrupted, ValueTooLarge, Io, LockPoisoned };
  Kind kind = Kind::Io;
  std::string message;
  uint64_t length = 0;
  friend bool operator==(const StorageError&, const StorageError&) = default;
};

enum class PagePriority : uint8_t { Normal, Low };

// A shared, read-only view of one page's bytes.
class PageHandle {
 public:
  PageHandle() = default;
  PageHandle(std::shared_ptr<const std::vector<uint8_t>> bytes, PageNumber number)
      : bytes_(std::move(bytes)), number_(number) {}
  std::span<const uint8_t> memory() const { return {bytes_->data(), bytes_->size()}; }
  PageNumber number() const { return number_; }
  long use_count() const { return bytes_.use_count(); }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  PageNumber number_;
};

// An exclusively held page buffer lent for writing; dropping it hands the bytes back to the page store.
class WritablePage {
 public:
  using Release = std::function<void(PageNumber, std::vector<uint8_t>&&)>;
  WritablePage() = default;
  WritablePage(PageNumber number, std::vector<uint8_t> bytes, Release release)
      : number_(number), bytes_(std::move(bytes)), release_(std::move(release)) {}
  WritablePage(WritablePage&& other) noexcept { *this = std::move(other); }
  WritablePage& operator=(WritablePage&& other) noexcept {
    if (this != &other) {
      reset();
      number_ = other.number_;
      bytes_ = std::move(other.bytes_);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~WritablePage() { reset(); }

  std::span<uint8_t> memory_mut() { return {bytes_.data(), bytes_.size()}; }
  std::span<const uint8_t> memory() const { return {bytes_.data(), bytes_.size()}; }
  PageNumber number() const { return number_; }
  explicit operator bool() const { return release_ != nullptr; }

 private:
  void reset() {
    if (release_) std::exchange(release_, nullptr)(number_, std::move(bytes_));
    bytes_.clear();
  }
  PageNumber number_;
  std::vector<uint8_t> bytes_;
  Release release_;
};

// What a tree needs of the page manager. One write transaction uses it at a time; reads may come from any thread.
class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual uint32_t page_size() const = 0;
  // skip_write_buffer: the caller knows the page has no buffered write (committed trees of a read transaction).
  virtual base::Result<PageHandle, StorageError> read_page(PageNumber number, bool skip_write_buffer) = 0;
  // Takes an uncommitted page for writing. The caller's handle is consumed, so the tree can never keep a read
  // reference of its own to a page it is changing.
  virtual base::Result<WritablePage, StorageError> write_page(PageHandle&& page) = 0;
  virtual base::Result<WritablePage, StorageError> allocate(uint64_t bytes, PagePriority priority) = 0;
  virtual bool uncommitted(PageNumber number) = 0;
  // Frees the page and answers true when it was allocated since the last commit; else changes nothing.
  virtual bool try_free_uncommitted(PageNumber number) = 0;
  // Takes the page out of the uncommitted set if it is there, then frees it.
  virtual void free(PageNumber number) = 0;
};

}  // namespace velk::tree_store
