#pragma once
// The page store: hands out blocks of pages, reads and writes them through the page cache, and makes committed
// states durable through the two commit slots of the header.
//
// Page API (what the B-tree layer uses):
//   allocate(bytes, priority)   -> WritablePage of the smallest block holding `bytes` (order = ceil(log2(pages)));
//                                  zero-filled, its number in page_number(). Leaf pages Low, all others Normal.
//                                  With PageFill::Written the caller writes every one of the first `bytes` bytes
//                                  itself: only the rest of the block is sure to be zero (a page builder's).
//   get_page(number, hint)      -> PageHandle (shared, read-only), or Corrupted for a number that names no block of
//                                  the store (page_inside). PageHint::Clean skips the write buffer: only
//                                  for pages of committed trees. A committed page of a backend that lends its
//                                  bytes comes as a view of them: the caller's snapshot (or transaction) must keep
//                                  the page from being freed and reused while the view lives.
//   lend_committed(number)      -> that view of a committed page alone, empty where get_page would not lend.
//   committed_pages()           -> CommittedPages: those views for a reader that looks at several committed pages
//                                  in a row (a point read's descent), the backend asked once.
//   writable_page(number)       -> WritablePage of a page allocated since the last commit. Drop every PageHandle
//                                  of that page first (the cache stops the program otherwise).
//   uncommitted(number)         -> whether the block was allocated since the last commit (may be edited in place
//                                  or freed at once).
//   try_free_uncommitted(number)-> frees the block and returns true when it is uncommitted; false otherwise (the
//                                  caller records it as freed by its transaction).
//   free(number)                -> returns a block no reader can reach any more. Freeing a block twice stops.
//   rollback_uncommitted()      -> returns every block allocated since the last commit.
// A dropped WritablePage goes back into the write buffer; nothing reaches the backend before a commit or a spill,
// but for new blocks a backend holding its bytes in memory lets the cache write in place (no reader can reach them).
//
// Durability: commit() writes the new roots into the secondary slot, flips the primary bit, and syncs (once, or
// twice with two_phase). open() creates or opens a store; the caller marks it open with mark_recovery_required()
// (after any repair) and ends it with close().
//
// Locks: the state lock before the lock of the uncommitted set, both before the page cache's own locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/result.h"
#include "velk/page_store/cached_file.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/header.h"
#include "velk/page_store/layout.h"
#include "velk/page_store/region.h"
#include "velk/page_store/storage_backend.h"
#include "velk/page_store/types.h"

namespace velk {

struct PageStoreSettings {
  std::uint64_t page_size = 4096;
  std::uint64_t read_cache_bytes = 966367638;   // nine times the write budget
  std::uint64_t write_buffer_bytes = 107374182;  // 2^30 / 10
};

// What a new block's bytes start as (PageManager::allocate).
enum class PageFill : std::uint8_t {
  Zeroed,   // every byte zero
  Written,  // the bytes asked for are the caller's to write, every one; the rest of the block zero
};

enum class PageHint : std::uint8_t {
  None = 0,   // look in the write buffer first
  Clean = 1,  // the page has no buffered write: skip the write buffer
};

class PageManager;

// Committed pages where the backend lends them, as PageManager::lend_committed gives each, from one LentWindow taken
// by PageManager::committed_pages(): a page costs an offset, a bounds check and a look at the sync-failure flag (a
// sync that fails after the window was taken stops it lending, as it stops lend_committed). Empty when the backend
// lends no window (lend_committed may still lend). Lives for one reader's run of looks, within its page manager's
// life.
class CommittedPages {
 public:
  CommittedPages() = default;
  bool empty() const { return window_.empty(); }
  // The page's bytes; empty where the window does not cover them.
  std::span<const std::uint8_t> page(PageNumber page) const;

 private:
  friend class PageManager;
  // The layout's sizes are copied in: a descent works out each page's place without going back to the manager.
  CommittedPages(const std::atomic<bool>* sync_failed, std::uint64_t page_size, std::uint64_t region_bytes,
                 std::uint64_t region_header_bytes, std::uint64_t region_pages, LentWindow window)
      : sync_failed_(sync_failed),
        page_size_(page_size),
        region_bytes_(region_bytes),
        region_header_bytes_(region_header_bytes),
        region_pages_(region_pages),
        window_(window) {}
  const std::atomic<bool>* sync_failed_ = nullptr;
  std::uint64_t page_size_ = 0;
  std::uint64_t region_bytes_ = 0;
  std::uint64_t region_header_bytes_ = 0;
  std::uint64_t region_pages_ = 0;
  LentWindow window_;
};

// The refusal of a commit while the store waits for repair after a failed write.
StorageError needs_recovery_error();

// The order of the smallest block that holds `bytes`: 0 up to one page (also for 0 bytes).
std::uint8_t order_for_size(std::uint64_t bytes, std::uint32_t page_size);

class PageManager {
 public:
  // Opens the store the backend holds, creating a new one when the backend does not start with the magic. A store
  // that was not closed cleanly (or whose length differs from its layout) comes back with needs_recovery() set and
  // a fresh allocator state, for the caller to repair.
  static base::Result<std::unique_ptr<PageManager>, DatabaseError> open(std::unique_ptr<StorageBackend> backend,
                                                                         const PageStoreSettings& settings);
  // Does not close: call close() for a clean close. Every WritablePage must be dropped before.
  ~PageManager();
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  std::uint32_t page_size() const { return page_size_; }

  // --- Pages ---
  base::Result<WritablePage, StorageError> allocate(std::uint64_t bytes, PagePriority priority,
                                                    PageFill fill = PageFill::Zeroed);
  base::Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint = PageHint::None);
  std::span<const std::uint8_t> lend_committed(PageNumber page) const {
    if (!block_in_region(page, region_pages_)) return {};
    return lend_block(page);
  }
  CommittedPages committed_pages() const {
    return CommittedPages(&cache_->sync_failed_flag(), page_size_, region_bytes_, region_header_bytes_,
                          region_pages_, cache_->lent_window());
  }
  // Runs `use` on the page's bytes without caching or copying them (CachedFile::read_with).
  base::Result<void, StorageError> read_page_with(PageNumber page, PageHint hint,
                                                  const std::function<void(std::span<const std::uint8_t>)>& use);
  base::Result<WritablePage, StorageError> writable_page(PageNumber page);
  // The checksum noted for an uncommitted page's bytes (CachedFile::noted_checksum).
  std::optional<Checksum> noted_checksum(PageNumber page) const { return cache_->noted_checksum(page_offset(page)); }
  bool uncommitted(PageNumber page) const;
  // uncommitted() of each of `pages`, into `out` (as long as `pages`), under one lock.
  void uncommitted_each(std::span<const PageNumber> pages, std::span<bool> out) const;
  bool try_free_uncommitted(PageNumber page);
  void free(PageNumber page);
  void rollback_uncommitted();
  // Records pages of existing trees as allocated (rebuilding the state at repair). `next` yields page numbers (or
  // the error of a page that could not be read) until it yields nothing. With allow_duplicates, pages already
  // recorded at the same order are skipped. A page outside the store, or one that overlaps a page already recorded
  // (a damaged store whose trees share pages), is Corrupted.
  base::Result<void, StorageError> mark_tree_allocated(
      const std::function<std::optional<base::Result<PageNumber, StorageError>>()>& next, bool allow_duplicates);
  base::Result<void, StorageError> mark_tree_allocated(std::span<const PageNumber> pages, bool allow_duplicates);

  // --- Repair ---
  // Makes the other commit slot primary in memory (the stored header is not written) and empties the read cache.
  void use_other_slot();
  // Replaces the allocator state by one with every data page free, for the repair to mark what is reachable.
  void reset_allocators();
  // Stores the rebuilt allocator state in a new tracker page and the region headers, syncs it, and clears
  // needs_recovery. The recovery flag stays set on storage (the repaired store is open from then on).
  base::Result<void, StorageError> finish_repair();

  // Whether the number names a block of the store: of an order a region can hold, within its region's data pages,
  // and in a region the store has (a trailing region's pages included, as the layout stood when last resized). A
  // page number read from stored bytes may name anything; only one that passes lies where page_offset says.
  bool page_inside(PageNumber page) const {
    return block_in_region(page, region_pages_) &&
           page_offset(page) + page_len(page) <= layout_len_.load(std::memory_order_acquire);
  }
  // Whether the block lies within the data pages a full region has: then its offset cannot run into the next
  // region, nor wrap round to another place of the store.
  static bool block_in_region(PageNumber page, std::uint64_t region_pages) {
    return page.page_order <= MAX_PAGE_ORDER &&
           ((std::uint64_t{page.page_index} + 1) << page.page_order) <= region_pages;
  }

  // Byte position and length of a block.
  std::uint64_t page_offset(PageNumber page) const {
    return block_offset(page, page_size_, region_bytes_, region_header_bytes_);
  }
  std::uint64_t page_len(PageNumber page) const { return std::uint64_t{page_size_} << page.page_order; }
  // page_offset for a store of these sizes, for readers that keep a copy of them.
  static std::uint64_t block_offset(PageNumber page, std::uint64_t page_size, std::uint64_t region_bytes,
                                    std::uint64_t region_header_bytes) {
    return page_size + std::uint64_t{page.region} * region_bytes + region_header_bytes +
           std::uint64_t{page.page_index} * (page_size << page.page_order);
  }

  // --- Durability ---
  // Writes the roots and id into the secondary slot, flips the primary bit and syncs; gives back the end of the
  // store when it has become free. Any failure after writing started leaves the store needing recovery; a commit
  // attempted then fails with a storage error (reopen the store to repair it).
  base::Result<void, StorageError> commit(const std::optional<BtreeRoot>& user_root,
                                          const std::optional<BtreeRoot>& system_root,
                                          const std::optional<BtreeRoot>& freed_root, TransactionId transaction_id,
                                          bool eventual, bool two_phase);
  // The in-memory part of a commit without sync: the buffered pages are written back, the roots go into the
  // in-memory secondary slot and become the latest state; the next durable commit or close makes them durable.
  base::Result<void, StorageError> non_durable_commit(const std::optional<BtreeRoot>& user_root,
                                                      const std::optional<BtreeRoot>& system_root,
                                                      const std::optional<BtreeRoot>& freed_root,
                                                      TransactionId transaction_id);
  // Marks the store as open for writing on storage (recovery required until a clean close); a repaired store is
  // marked already.
  base::Result<void, StorageError> mark_recovery_required();
  // Makes a pending non-durable commit durable, stores the allocator state and marks the store cleanly closed.
  // Reports nothing: wherever it stops, the store keeps its recovery flag and is repaired at its next open.
  void close();
  base::Result<void, StorageError> write_header(const DatabaseHeader& header, bool swap_primary);

  // The slot of the latest committed state (the secondary slot after a non-durable commit).
  CommitSlot latest_slot() const;
  TransactionId latest_transaction_id() const { return latest_slot().transaction_id; }
  std::optional<BtreeRoot> latest_system_root() const { return latest_slot().system_root; }

  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  void set_needs_recovery(bool value) { needs_recovery_.store(value, std::memory_order_release); }

  // --- Inspection (repair, checks, tests) ---
  // What the store holds, in bytes: its header page, every region's header pages and every block handed out and
  // not yet freed (those of the open transaction, and those a commit freed that an older snapshot may still read
  // until a later commit gives them back). Free blocks are left out, touched before or not: the allocator hands them
  // out again, lowest first, before the store grows. Kept under the state lock with every change of the allocator
  // state; read without a lock.
  std::uint64_t bytes_in_use() const { return bytes_in_use_.load(std::memory_order_acquire); }
  DatabaseHeader header() const;
  DatabaseLayout layout() const { return header().layout(); }
  // Every free block of every region.
  std::vector<PageNumber> free_blocks() const;
  // Runs `fn` on the allocator state under the state lock.
  void with_allocator_state(const std::function<void(AllocatorState&)>& fn);
  CachedFile& cache() { return *cache_; }

 private:
  struct State {
    DatabaseHeader header;
    AllocatorState allocators;
  };
  PageManager(std::unique_ptr<CachedFile> cache, DatabaseHeader header, AllocatorState allocators, bool recover);

  // lend_committed of a number already known to lie in its region.
  std::span<const std::uint8_t> lend_block(PageNumber page) const {
    const std::uint64_t length = page_len(page);
    const std::uint8_t* lent = cache_->lend(page_offset(page), length);
    if (lent == nullptr) return {};
    return {lent, static_cast<std::size_t>(length)};
  }
  std::optional<PageNumber> allocate_in_regions(std::uint8_t order);                 // state lock held
  base::Result<void, StorageError> grow(std::uint8_t order);                          // state lock held
  bool shrink();                                                                      // state lock held
  void free_locked(PageNumber page, bool rollback = false);                           // state lock held
  // bytes_in_use from allocated_pages_ and the region count; recount first sums the regions' allocators anew.
  void publish_in_use();                                                              // state lock held
  void recount_in_use();                                                              // state lock held
  base::Result<void, StorageError> store_region_headers();                            // state lock held

  std::unique_ptr<CachedFile> cache_;
  mutable std::mutex state_lock_;
  State state_;
  bool secondary_is_latest_ = false;
  bool closed_ = false;
  mutable std::mutex uncommitted_lock_;
  absl::flat_hash_set<PageNumber> uncommitted_pages_;
  std::uint64_t region_bytes_;
  std::uint64_t region_header_bytes_;
  std::uint32_t page_size_;
  std::uint64_t region_pages_;  // data pages of a full region
  // The layout's length, kept beside the header (under the state lock) for page_inside, which takes no lock.
  std::atomic<std::uint64_t> layout_len_;
  std::uint64_t allocated_pages_ = 0;  // under the state lock: the pages of every region's allocated blocks
  std::atomic<std::uint64_t> bytes_in_use_{0};
  std::atomic<bool> needs_recovery_{false};
};

inline std::span<const std::uint8_t> CommittedPages::page(PageNumber page) const {
  // A block past its region's data pages is refused before its offset is worked out: the window's bounds check
  // alone would lend the next region's header pages as the block, or bytes an offset that wrapped round lands on.
  if (window_.empty() || !PageManager::block_in_region(page, region_pages_) ||
      sync_failed_->load(std::memory_order_acquire)) {
    return {};
  }
  const std::uint64_t length = page_size_ << page.page_order;
  const std::uint8_t* lent =
      window_.lend(PageManager::block_offset(page, page_size_, region_bytes_, region_header_bytes_), length);
  if (lent == nullptr) return {};
  return {lent, static_cast<std::size_t>(length)};
}

// Writes the tracker page and every region header through the cache (nothing is flushed).
base::Result<void, StorageError> store_region_headers(CachedFile& cache, const AllocatorState& state,
                                                      PageNumber tracker_page, const DatabaseLayout& layout);
// The stored allocator state, or a fresh one when the header says recovery is required. A stored state that this
// code would not have written is Corrupted.
base::Result<AllocatorState, StorageError> load_allocator_state(const DatabaseHeader& header, CachedFile& cache);

}  // namespace velk
