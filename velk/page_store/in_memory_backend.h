#pragma once
// The backend this program runs on: the store's bytes in memory under a reader-writer lock. Nothing reaches a disk;
// sync succeeds at once.
//
// The bytes live in one anonymous mapping inside an address range reserved up front, which grows and shrinks with
// the store in place: growing never copies the store or zero-fills it by hand (new pages are zero when first
// touched), and the bytes never move, so readers of committed pages can look at them where they lie (lend()). A
// store that outgrows its reservation moves once into a larger one; the old mapping stays until the backend goes,
// so views lent before stay valid.
//
// A store that goes hands its reservation, memory and all, to the next store the process makes (up to a bound):
// clearing memory the kernel hands out fresh cost a store being filled about as much as writing it. The pages the
// previous store left are stale: they read as zero (read() clears them in its copy, lend() refuses them), a write
// that covers a stale page whole just overwrites it, and one that covers it in part clears it first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "velk/page_store/storage_backend.h"

namespace velk {

class InMemoryBackend final : public StorageBackend {
 public:
  InMemoryBackend() = default;
  ~InMemoryBackend() override;
  InMemoryBackend(const InMemoryBackend&) = delete;
  InMemoryBackend& operator=(const InMemoryBackend&) = delete;

  base::Result<std::uint64_t, IoError> len() const override;
  base::Result<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::uint64_t length) const override;
  // Lends the mapping's bytes under the shared lock: no copy.
  base::Result<void, IoError> read_with(std::uint64_t offset, std::uint64_t length,
                                        const std::function<void(std::span<const std::uint8_t>)>& use) const override;
  // Take no lock: a point read lends a page per tree level. Null for a range with a stale page.
  const std::uint8_t* lend(std::uint64_t offset, std::uint64_t length) const override;
  LentWindow lent_window() const override;
  base::Result<void, IoError> set_len(std::uint64_t length) override;
  base::Result<void, IoError> sync_data(bool eventual) override;
  // Copies nothing when `bytes` already lie where the range does (zeroed_in_place).
  base::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  // The mapping's own bytes. A move to a new reservation copies them over and keeps the old one mapped, so a writer
  // still filling them there loses nothing: its write() carries them over.
  std::uint8_t* zeroed_in_place(std::uint64_t offset, std::uint64_t length, std::uint64_t written = 0) override;

  // The bytes of the store's memory pages that were ever touched: the rest of its length (the slack a growing store
  // keeps at its end, the free blocks never used) takes address space only. Asks the kernel about every page.
  std::optional<std::uint64_t> resident_bytes() const override;

  // "InMemoryBackend(RwLock { data: <N bytes> })": the length, never the store's bytes.
  std::string debug() const override;

 private:
  void copy_touched(std::uint8_t* to, std::size_t length) const;  // lock held
  void publish(std::uint8_t* data, std::size_t size);             // lock held
  void adopt_recycled(std::size_t wanted);                        // lock held, before the first mapping
  // Whether a page of [offset, offset + length) is stale; the range lies inside the store.
  bool any_stale(std::uint64_t offset, std::uint64_t length) const;
  void clear_stale_pages(std::span<std::uint8_t> bytes, std::uint64_t offset) const;  // in a copy of the range
  void freshen(std::uint64_t offset, std::uint64_t length);  // lock held, before a write of the range
  void mark_stale(std::uint64_t from, std::uint64_t to);      // lock held, for pages past the store's length

  mutable std::shared_mutex lock_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;    // the store's length
  std::size_t mapped_ = 0;  // the writable part: size_ rounded up to whole mapping units
  std::size_t reserved_ = 0;  // the address range data_ starts, mapped_ bytes of it writable
  // Reservations the store moved out of, kept for the views lent from them.
  std::vector<std::pair<std::uint8_t*, std::size_t>> retired_;
  // One bit per memory page of the first stale_pages_ pages of a recycled reservation, set while the page holds
  // what the previous store left (or what this store wrote before a shrink cut it off). Set up before the first
  // publish(), cleared under the lock before the page is written, and set again only past the published length,
  // so lend() reads it without the lock.
  std::unique_ptr<std::atomic<std::uint64_t>[]> stale_;
  std::size_t stale_pages_ = 0;
  // What lend() reads instead of taking the lock: the mapping's start and the length it may lend from, published
  // under a sequence count that is odd while they change, so a reader never pairs a start with the length of
  // another state. A shrink publishes its length before it cuts the mapping, a growth after it extends it.
  // A view lent just before a shrink may still be in use after it (the lock never covered a view's use either). It
  // stays valid because the store only shrinks over trailing free pages (PageManager::shrink), and a page a
  // snapshot can reach is not freed while the owner its views hold lives: no view points into a cut tail.
  std::atomic<std::uint64_t> lend_sequence_{0};
  std::atomic<std::uint8_t*> lend_data_{nullptr};
  std::atomic<std::size_t> lend_size_{0};
};

}  // namespace velk
