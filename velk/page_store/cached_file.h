#pragma once
// The page cache between the page manager and the backend.
//
// Two stores of page buffers:
//   - the read cache: pages read from the backend, in 131 lock stripes by file offset (offset mod 131), within one
//     byte budget; a miss over budget evicts the lowest offsets of its own stripe, leaf (Low) pages first;
//   - the write buffer: pages written but not yet written back, within its own budget; a new page over budget
//     spills the lowest-priority, lowest-offset buffered pages to the backend first. A new block whose bytes the
//     backend holds in memory (StorageBackend::zeroed_in_place) is written where it lies instead: it takes none of
//     the budget, never spills, and its write-back copies nothing. Readers of such a page see its bytes in place.
//
// Reading gives a shared, immutable buffer (PageBytes). Writing takes the page out as a WritablePage that owns its
// bytes exclusively; dropping the WritablePage puts the bytes back into the write buffer. A failed sync sets a
// sticky flag after which every read, write and flush fails with the I/O error "other error".
//
// Rules the engine keeps (breaking one stops the program):
//   - while a page is out as a WritablePage nobody reads it and no flush runs;
//   - a page is taken for writing only when no reader still holds its buffer;
//   - a page is freed only when no reader still holds it;
//   - every WritablePage is dropped before the CachedFile.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.h"
#include "velk/page_store/errors.h"
#include "velk/page_store/storage_backend.h"
#include "velk/page_store/types.h"

namespace velk {

// A page's bytes, shared by the caches and every reader; immutable while shared.
using PageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The priority a page's own bytes give it: Low for a leaf page (first byte 1), Normal otherwise.
inline PagePriority priority_of(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes[0] == 1 ? PagePriority::Low : PagePriority::Normal;
}

class CachedFile;

// A page taken out of the cache for writing: its bytes are owned exclusively until it is dropped, when they go back
// into the write buffer (nothing is copied). Move-only.
class WritablePage {
 public:
  WritablePage(WritablePage&& other) noexcept;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage();

  std::span<std::uint8_t> memory() { return memory_; }
  std::span<const std::uint8_t> memory() const { return memory_; }
  std::uint64_t offset() const { return offset_; }
  PagePriority priority() const { return priority_; }
  // The page's number when it came from the page manager (the header page has none).
  const PageNumber& page_number() const { return page_number_; }
  // Records the checksum the page's bytes have as they are now and stay until it is taken for writing again, for
  // the commit to use instead of reading the page back once it has gone cold (CachedFile::noted_checksum). Only a
  // page written in place keeps it.
  void note_checksum(Checksum checksum) { noted_ = checksum; }

 private:
  friend class CachedFile;
  friend class PageManager;
  WritablePage(std::vector<std::uint8_t> bytes, CachedFile* file, std::uint64_t offset, PagePriority priority)
      : bytes_(std::move(bytes)), memory_(bytes_), file_(file), offset_(offset), priority_(priority) {}
  // A page written where the backend holds it.
  WritablePage(std::span<std::uint8_t> in_place, CachedFile* file, std::uint64_t offset, PagePriority priority)
      : memory_(in_place), file_(file), offset_(offset), priority_(priority), in_place_(true) {}
  void release();

  std::vector<std::uint8_t> bytes_;  // empty for a page written in place
  std::span<std::uint8_t> memory_;   // bytes_, or the backend's bytes (moving bytes_ keeps them where they are)
  CachedFile* file_ = nullptr;
  std::uint64_t offset_ = 0;
  PagePriority priority_ = PagePriority::Normal;
  bool in_place_ = false;
  std::optional<Checksum> noted_;
  PageNumber page_number_;
};

// A page read from the store: its shared buffer, or a view of bytes the backend lends (see StorageBackend::lend),
// and its number. Copying adds a reference to the buffer and to the owner. Drop every handle to a page before
// taking that page for writing.
//
// A lent view is only as safe as the promise that its page is neither written nor freed while the view lives: the
// reader that takes one gives it an owner that keeps that promise (its snapshot's registration), and the pages it
// reaches from there share that owner.
class PageHandle {
 public:
  PageHandle(PageBytes bytes, PageNumber page_number)
      : bytes_(std::move(bytes)), memory_(*bytes_), page_number_(page_number) {}
  static PageHandle lent(std::span<const std::uint8_t> memory, PageNumber page_number) {
    return PageHandle(memory, page_number);
  }
  std::span<const std::uint8_t> memory() const { return memory_; }
  const PageNumber& page_number() const { return page_number_; }
  // The shared buffer; null for a lent view.
  const PageBytes& bytes() const { return bytes_; }
  bool is_lent() const { return bytes_ == nullptr; }
  // Gives a lent view the owner that keeps its page unchanged; a buffer needs none.
  void hold(std::shared_ptr<const void> owner) {
    if (is_lent()) owner_ = std::move(owner);
  }
  // A lent view reached from `parent` shares the parent's owner; the parent gives it up (it is dropped next).
  void take_owner(PageHandle&& parent) {
    if (is_lent() && owner_ == nullptr) owner_ = std::move(parent.owner_);
  }

 private:
  PageHandle(std::span<const std::uint8_t> memory, PageNumber page_number)
      : memory_(memory), page_number_(page_number) {}

  PageBytes bytes_;
  std::span<const std::uint8_t> memory_;
  PageNumber page_number_;
  std::shared_ptr<const void> owner_;
};

class CachedFile {
 public:
  static constexpr std::size_t read_cache_stripes = 131;

  CachedFile(std::unique_ptr<StorageBackend> file, std::uint64_t page_size, std::uint64_t max_read_cache_bytes,
             std::uint64_t max_write_buffer_bytes);
  ~CachedFile();  // buffered writes are discarded, not written
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // The bytes of [offset, offset + length). skip_write_buffer: the caller knows the page has no buffered write.
  base::Result<PageBytes, StorageError> read(std::uint64_t offset, std::uint64_t length, bool skip_write_buffer);
  // Runs `use` on the bytes read() would give, without putting them into the read cache and, for a page only the
  // backend holds, without copying them out of it (a backend that lends its bytes). For a page looked at once, such
  // as by the commit's checksum pass over pages the write buffer spilled. `use` must not call into the cache.
  base::Result<void, StorageError> read_with(std::uint64_t offset, std::uint64_t length, bool skip_write_buffer,
                                             const std::function<void(std::span<const std::uint8_t>)>& use);
  // The backend's own bytes of [offset, offset + length) when it lends them (StorageBackend::lend), for a page
  // without a buffered write; null when it does not (read() then), and when a failed sync makes the cache refuse
  // reads (read() reports the error). Inline: a point read lends a page per tree level.
  const std::uint8_t* lend(std::uint64_t offset, std::uint64_t length) const {
    return sync_failed() ? nullptr : file_->lend(offset, length);
  }
  // The backend's window (StorageBackend::lent_window) for ranges without a buffered write; empty where lend()
  // would lend nothing for a failed sync. For a reader that lends many pages in a row.
  LentWindow lent_window() const { return sync_failed() ? LentWindow{} : file_->lent_window(); }
  // read() as a handle for the page `number` names. A page written in place comes as a view of its bytes there,
  // which keeps it from being taken for writing or freed while it lives (the program stops otherwise), as a
  // buffer does; read() gives a copy of it.
  base::Result<PageHandle, StorageError> read_page(std::uint64_t offset, std::uint64_t length, bool skip_write_buffer,
                                                   PageNumber number);
  // Takes [offset, offset + length) out for writing. absorb: the caller overwrites the whole page, so a page the
  // cache does not hold starts as zero bytes instead of being read. Without a priority, the page's own bytes give it.
  base::Result<WritablePage, StorageError> write(std::uint64_t offset, std::uint64_t length, bool absorb,
                                                 std::optional<PagePriority> priority);
  // write() with absorb, for a block just allocated: a page the caches do not hold is written where the backend
  // holds its bytes, when it offers them (StorageBackend::zeroed_in_place), and starts as zero bytes there. With
  // `written`, the caller fills every one of the page's first `written` bytes itself: in place, only the rest starts
  // as zero bytes (the first may hold anything until the caller has filled them).
  base::Result<WritablePage, StorageError> write_new(std::uint64_t offset, std::uint64_t length,
                                                     PagePriority priority, std::uint64_t written = 0);
  // The checksum noted for the page's bytes when it was last dropped (WritablePage::note_checksum), if it was
  // written in place and has not been taken for writing since.
  std::optional<Checksum> noted_checksum(std::uint64_t offset) const;
  // Writes every buffered page to the backend, without sync.
  base::Result<void, StorageError> write_back();
  // write_back, then the backend's sync; a failed sync makes the cache refuse all I/O from then on.
  base::Result<void, StorageError> flush(bool eventual);
  // Drops the read cache's copy of a page.
  void invalidate(std::uint64_t offset, std::uint64_t length);
  // Drops the write buffer's copy of a page without writing it. A page written in place must have no view left
  // (the program stops otherwise): its block's next owner writes where the view reads. But at a rollback: views of
  // a rolled-back transaction's pages are its caller's to drop, as are the views of committed pages lent to it.
  void drop_buffered_write(std::uint64_t offset, bool rollback = false);
  // Empties the read cache.
  void invalidate_all();
  // Empties the read cache, then sets the backend's length.
  base::Result<void, StorageError> resize(std::uint64_t length);

  // Straight to the backend, bypassing both caches (used at open, before the store is in use).
  base::Result<std::uint64_t, StorageError> backend_len() const;
  base::Result<std::vector<std::uint8_t>, StorageError> backend_read(std::uint64_t offset, std::uint64_t length) const;

  // The read-cache stripe a page offset lives in.
  static std::size_t stripe_index(std::uint64_t offset) { return offset % read_cache_stripes; }

  bool sync_failed() const { return sync_failed_.load(std::memory_order_acquire); }
  // The flag sync_failed() reads, for a reader that looks at it per page without going through the cache.
  const std::atomic<bool>& sync_failed_flag() const { return sync_failed_; }
  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t read_cache_bytes_used() const { return read_cache_bytes_used_.load(); }
  std::uint64_t write_buffer_bytes_used() const { return write_buffer_bytes_used_.load(); }
  // Whether the page is in the read cache / in the write buffer (with its bytes or lent). For tests and checks.
  bool read_cached(std::uint64_t offset) const;
  bool buffered(std::uint64_t offset) const;
  const StorageBackend& backend() const { return *file_; }

 private:
  friend class WritablePage;
  struct Stripe {
    mutable std::shared_mutex lock;
    std::map<std::uint64_t, PageBytes> cache;
    std::map<std::uint64_t, PageBytes> low_pri_cache;
  };
  // A null buffer marks a page that is out as a WritablePage.
  struct WriteBufferMaps {
    std::map<std::uint64_t, PageBytes> cache;
    std::map<std::uint64_t, PageBytes> low_pri_cache;
    std::map<std::uint64_t, PageBytes>& of(PagePriority p) { return p == PagePriority::Low ? low_pri_cache : cache; }
  };

  // A page written where the backend holds it (write_new).
  struct InPlacePage {
    std::span<std::uint8_t> bytes;
    bool out = false;  // out as a WritablePage
    std::optional<Checksum> noted;  // WritablePage::note_checksum at its last drop
    // Shared by every view of the page handed out: its count says whether one still lives. Made at the first view.
    std::shared_ptr<const void> views;
    bool viewed() const { return views != nullptr && views.use_count() > 1; }
  };

  Stripe& stripe(std::uint64_t offset) const { return stripes_[stripe_index(offset)]; }
  void release(WritablePage& page);
  base::Result<WritablePage, StorageError> write_locked(std::uint64_t offset, std::uint64_t length, bool absorb,
                                                        std::optional<PagePriority> priority);  // buffer lock held
  // The write buffer's copy of a page: its buffer, or else its entry written in place; neither when it has none.
  // Buffer lock held; a page out for writing stops the program.
  std::pair<PageBytes, InPlacePage*> find_buffered(std::uint64_t offset);
  // The read cache, then the backend: read() past the write buffer.
  base::Result<PageBytes, StorageError> read_unbuffered(std::uint64_t offset, std::uint64_t length);

  std::unique_ptr<Stripe[]> stripes_;
  std::unique_ptr<StorageBackend> file_;
  std::uint64_t page_size_;
  std::uint64_t max_read_cache_bytes_;
  std::atomic<std::uint64_t> read_cache_bytes_used_{0};
  std::uint64_t max_write_buffer_bytes_;
  std::atomic<std::uint64_t> write_buffer_bytes_used_{0};
  mutable std::mutex write_buffer_lock_;
  WriteBufferMaps write_buffer_;
  absl::flat_hash_map<std::uint64_t, InPlacePage> in_place_;  // under write_buffer_lock_
  std::atomic<bool> sync_failed_{false};
};

}  // namespace velk
