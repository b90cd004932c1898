/*
 * Serves reads and writes of pages through a read cache split into stripes and a write buffer in
 * front of the storage backend. A write lends the page out as a WritablePage and leaves a marked
 * entry behind; destroying the WritablePage gives the bytes back through release, and write_back
 * passes them to the backend. Reads look in the write buffer first, then in the page's stripe,
 * then in the backend. Where both locks are needed, write_buffer_lock_ is taken before the
 * stripe's lock, and this order must be kept to avoid deadlock. A failed sync sets a flag that
 * makes later reads, writes and flushes return an error.
 */
#include "velk/page_store/cached_file.h"

#include <fmt/format.h>

#include "base/fatal.h"

namespace velk {
namespace {

// The error for calls made after a failed sync; the backend's own error is returned once, by the
// flush that met it.
StorageError sync_failure() { return StorageError::io(IoError::other()); }

// Only a buffer nobody else references may become writable bytes; the buffer was created mutable, so moving its
// contents out does not copy them.
std::vector<std::uint8_t> take_sole_bytes(PageBytes& buffer) {
  BR_ASSERT(buffer.use_count() == 1, "Page was taken for writing while another holder still referenced it.");
  auto bytes = std::move(*const_cast<std::vector<std::uint8_t>*>(buffer.get()));
  // Leaves the caller's pointer null, which in a write-buffer map is the mark of a page that is
  // out for writing.
  buffer.reset();
  return bytes;
}

PageBytes make_buffer(std::vector<std::uint8_t> bytes) {
  // The vector is created non-const, which is what makes the const_cast in take_sole_bytes well
  // defined.
  return std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

void assert_aligned(std::uint64_t offset, std::uint64_t page_size) {
  if (offset % page_size != 0) {
    base::fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: 0", offset % page_size));
  }
}

}  // namespace

// Clearing file_ in the source leaves one object responsible for giving the page back; the
// moved-from one releases nothing.
WritablePage::WritablePage(WritablePage&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      memory_(std::exchange(other.memory_, {})),
      file_(std::exchange(other.file_, nullptr)),
      offset_(other.offset_),
      priority_(other.priority_),
      in_place_(other.in_place_),
      noted_(other.noted_),
      page_number_(other.page_number_) {}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    // The page held so far has to go back first, or its entry would stay marked as out for
    // writing.
    release();
    bytes_ = std::move(other.bytes_);
    memory_ = std::exchange(other.memory_, {});
    file_ = std::exchange(other.file_, nullptr);
    offset_ = other.offset_;
    priority_ = other.priority_;
    in_place_ = other.in_place_;
    noted_ = other.noted_;
    page_number_ = other.page_number_;
  }
  return *this;
}

WritablePage::~WritablePage() { release(); }

void WritablePage::release() {
  // file_ is cleared before the call, so a second release does nothing. The CachedFile must
  // outlive the pages it lends out.
  if (file_ != nullptr) std::exchange(file_, nullptr)->release(*this);
}

CachedFile::CachedFile(std::unique_ptr<StorageBackend> file, std::uint64_t page_size,
                       std::uint64_t max_read_cache_bytes, std::uint64_t max_write_buffer_bytes)
    : stripes_(std::make_unique<Stripe[]>(read_cache_stripes)),
      file_(std::move(file)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes) {
  // The page size is the divisor in assert_aligned.
  BR_ASSERT(page_size_ > 0, "assertion failed: page_size > 0");
}

CachedFile::~CachedFile() = default;

// With skip_write_buffer set, a page still waiting in the write buffer is not seen and the read
// cache or backend answers instead.
base::Result<PageBytes, StorageError> CachedFile::read(std::uint64_t offset, std::uint64_t length,
                                                       bool skip_write_buffer) {
  if (sync_failed()) return base::Err(sync_failure());
  if (!skip_write_buffer) {
    std::lock_guard guard(write_buffer_lock_);
    auto [buffer, in_place] = find_buffered(offset);
    if (buffer != nullptr) return buffer;
    if (in_place != nullptr) {
      // Copied, because this memory came from the backend and the returned buffer has to own its
      // bytes. read_page lends the memory instead.
      return make_buffer(std::vector<std::uint8_t>(in_place->bytes.begin(), in_place->bytes.end()));
    }
  }
  return read_unbuffered(offset, length);
}

// The caller must hold write_buffer_lock_, as the returned pointer refers to an entry of
// in_place_. Both results are null when the page is not buffered. Finding a page that is out for
// writing stops the program, since its bytes are with the writer.
std::pair<PageBytes, CachedFile::InPlacePage*> CachedFile::find_buffered(std::uint64_t offset) {
  for (auto* map : {&write_buffer_.cache, &write_buffer_.low_pri_cache}) {
    if (auto it = map->find(offset); it != map->end()) {
      BR_ASSERT(it->second != nullptr, "Page was read while it was out for writing.");
      return {it->second, nullptr};
    }
  }
  if (auto it = in_place_.find(offset); it != in_place_.end()) {
    BR_ASSERT(!it->second.out, "Page was read while it was out for writing.");
    return {nullptr, &it->second};
  }
  return {nullptr, nullptr};
}

base::Result<PageHandle, StorageError> CachedFile::read_page(std::uint64_t offset, std::uint64_t length,
                                                             bool skip_write_buffer, PageNumber number) {
  if (sync_failed()) return base::Err(sync_failure());
  if (!skip_write_buffer) {
    std::lock_guard guard(write_buffer_lock_);
    auto [buffer, in_place] = find_buffered(offset);
    if (buffer != nullptr) return PageHandle(std::move(buffer), number);
    if (in_place != nullptr) {
      // One token per in-place page, created at the first loan. Each handle holds a reference to
      // it, so the page can tell whether someone still looks at its memory before it is written
      // again or freed.
      if (in_place->views == nullptr) in_place->views = std::make_shared<char>();
      PageHandle handle = PageHandle::lent(in_place->bytes, number);
      handle.hold(in_place->views);
      return handle;
    }
  }
  return PageHandle(BR_TRY(read_unbuffered(offset, length)), number);
}

// Looks in the stripe under a shared lock, releases that for the backend read so that other
// readers of the stripe are not held up, and takes the lock exclusively to insert the page.
base::Result<PageBytes, StorageError> CachedFile::read_unbuffered(std::uint64_t offset, std::uint64_t length) {
  Stripe& s = stripe(offset);
  {
    std::shared_lock guard(s.lock);
    for (auto* map : {&s.cache, &s.low_pri_cache}) {
      if (auto it = map->find(offset); it != map->end()) return it->second;
    }
  }
  // Asked again just before the backend is used, since a sync may have failed since the caller's
  // check.
  if (sync_failed()) return base::Err(sync_failure());
  auto bytes = file_->read(offset, length);
  if (!bytes) return base::Err(StorageError::io(std::move(bytes).error()));
  PageBytes buffer = make_buffer(std::move(bytes).value());

  // Counted before the insert; the total before the addition decides below whether this page
  // exceeds the limit. A failed read has returned by now and leaves the count alone.
  const std::uint64_t before = read_cache_bytes_used_.fetch_add(length);
  std::unique_lock guard(s.lock);
  BR_ASSERT(!buffer->empty(), "Page buffer was empty.");
  const PagePriority priority = priority_of(*buffer);
  auto& target = priority == PagePriority::Low ? s.low_pri_cache : s.cache;
  auto& other = priority == PagePriority::Low ? s.cache : s.low_pri_cache;
  // Another reader that missed the same page may have inserted it meanwhile: the later insert wins.
  if (auto it = other.find(offset); it != other.end()) {
    read_cache_bytes_used_.fetch_sub(it->second->size());
    other.erase(it);
  }
  if (auto [it, inserted] = target.try_emplace(offset, buffer); !inserted) {
    read_cache_bytes_used_.fetch_sub(it->second->size());
    it->second = buffer;
  }
  // Makes room for about what was added: with a limit of 8192, 8192 bytes in use and a page of
  // 4096, pages are evicted until 4096 bytes are gone. Victims come from this stripe alone,
  // because no other stripe's lock is held, so an emptied stripe ends the loop early. The new page
  // can be a victim itself; the caller's reference keeps its bytes alive.
  if (length > 0 && before + length > max_read_cache_bytes_) {
    std::uint64_t evicted = 0;
    while (evicted < length && !(s.low_pri_cache.empty() && s.cache.empty())) {
      auto& from = s.low_pri_cache.empty() ? s.cache : s.low_pri_cache;
      evicted += from.begin()->second->size();
      from.erase(from.begin());
    }
    read_cache_bytes_used_.fetch_sub(evicted);
  }
  return buffer;
}

// Lets the callback look at the page without a copy. The lookup order is that of read, but a page
// fetched from the backend is not put into the read cache.
base::Result<void, StorageError> CachedFile::read_with(
    std::uint64_t offset, std::uint64_t length, bool skip_write_buffer,
    const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (sync_failed()) return base::Err(sync_failure());
  PageBytes held;
  std::span<const std::uint8_t> in_place;
  if (!skip_write_buffer) {
    std::lock_guard guard(write_buffer_lock_);
    auto [buffer, entry] = find_buffered(offset);
    held = std::move(buffer);
    if (entry != nullptr) in_place = entry->bytes;
  }
  if (!in_place.empty()) {
    // Looked at outside the lock, as a buffer is: only the writer that owns the page could free or change it, and
    // it is the one looking.
    use(in_place);
    return {};
  }
  if (held == nullptr) {
    Stripe& s = stripe(offset);
    std::shared_lock guard(s.lock);
    for (auto* map : {&s.cache, &s.low_pri_cache}) {
      if (auto it = map->find(offset); it != map->end()) {
        // The extra reference keeps the bytes alive after the lock is gone, so the callback runs
        // without holding it and an eviction meanwhile does no harm.
        held = it->second;
        break;
      }
    }
  }
  if (held != nullptr) {
    use(*held);
    return {};
  }
  if (sync_failed()) return base::Err(sync_failure());
  if (auto done = file_->read_with(offset, length, use); !done) {
    return base::Err(StorageError::io(std::move(done).error()));
  }
  return {};
}

// Lends a page out for writing. absorb permits zeros in place of a backend read when no cache
// holds the page; bytes already held are kept either way. Without a priority, it is derived from
// the page's bytes.
base::Result<WritablePage, StorageError> CachedFile::write(std::uint64_t offset, std::uint64_t length, bool absorb,
                                                           std::optional<PagePriority> priority) {
  if (sync_failed()) return base::Err(sync_failure());
  assert_aligned(offset, page_size_);
  std::lock_guard guard(write_buffer_lock_);
  return write_locked(offset, length, absorb, priority);
}

base::Result<WritablePage, StorageError> CachedFile::write_new(std::uint64_t offset, std::uint64_t length,
                                                               PagePriority priority, std::uint64_t written) {
  if (sync_failed()) return base::Err(sync_failure());
  assert_aligned(offset, page_size_);
  std::lock_guard guard(write_buffer_lock_);
  // A page the caches hold keeps the ordinary way, whose bytes start from what they hold.
  if (!in_place_.contains(offset) && !write_buffer_.cache.contains(offset) &&
      !write_buffer_.low_pri_cache.contains(offset) && !read_cached(offset)) {
    // The backend may offer its own memory for the page, which saves the copy at write-back; a
    // null pointer means the ordinary buffer is used. Pages written in place are not counted in
    // write_buffer_bytes_used_.
    if (std::uint8_t* bytes = file_->zeroed_in_place(offset, length, written)) {
      const std::span<std::uint8_t> memory(bytes, static_cast<std::size_t>(length));
      in_place_.emplace(offset, InPlacePage{memory, true, std::nullopt, nullptr});
      return WritablePage(memory, this, offset, priority);
    }
  }
  return write_locked(offset, length, true, priority);
}

// The caller holds write_buffer_lock_. The bytes come from the first source that has them: an
// in-place page, the write buffer, the read cache, then zeros or the backend.
base::Result<WritablePage, StorageError> CachedFile::write_locked(std::uint64_t offset, std::uint64_t length,
                                                                  bool absorb, std::optional<PagePriority> priority) {
  if (auto it = in_place_.find(offset); it != in_place_.end()) {
    InPlacePage& page = it->second;
    BR_ASSERT(!page.out, "Page was taken for writing while already out for writing.");
    // A handle from read_page points straight at this memory and would see the bytes change under
    // it.
    BR_ASSERT(!page.viewed(), "Page was taken for writing while another holder still referenced it.");
    BR_ASSERT(page.bytes.size() == length, "Page was taken for writing at another length than it was written.");
    page.out = true;
    if (!priority) BR_ASSERT(!page.bytes.empty(), "Page buffer was empty.");
    return WritablePage(page.bytes, this, offset, priority ? *priority : priority_of(page.bytes));
  }

  std::optional<std::vector<std::uint8_t>> candidate;
  {
    Stripe& s = stripe(offset);
    std::unique_lock stripe_guard(s.lock);
    for (auto* map : {&s.cache, &s.low_pri_cache}) {
      auto it = map->find(offset);
      if (it == map->end()) continue;
      // The page leaves the read cache for good, so no outdated copy can be read there once it has
      // been changed. A reader that still holds the buffer makes take_sole_bytes stop the program.
      PageBytes buffer = std::move(it->second);
      map->erase(it);
      if (buffer->size() != length) {
        base::fatal(fmt::format("cache inconsistency {} != {} for offset {}", length, buffer->size(), offset));
      }
      read_cache_bytes_used_.fetch_sub(buffer->size());
      candidate = take_sole_bytes(buffer);
      break;
    }
  }

  // A buffered page is counted already, so this path adds nothing to the byte count. Its bytes
  // take precedence over a copy found in the read cache.
  for (const PagePriority p : {PagePriority::Normal, PagePriority::Low}) {
    auto& map = write_buffer_.of(p);
    auto it = map.find(offset);
    if (it == map.end()) continue;
    BR_ASSERT(it->second != nullptr, "Page was taken for writing while already out for writing.");
    std::vector<std::uint8_t> bytes = take_sole_bytes(it->second);  // leaves the entry empty: the page is lent
    PagePriority page_priority = p;
    if (!priority) {
      BR_ASSERT(!bytes.empty(), "Page buffer was empty.");
      page_priority = priority_of(bytes);
      if (page_priority != p) {
        // The entry keeps the priority of the WritablePage that is out for it.
        map.erase(it);
        write_buffer_.of(page_priority).emplace(offset, nullptr);
      }
    } else if (*priority != p) {
      // release looks for the entry in the map of the page's priority, so the entry has to move
      // along with it.
      map.erase(it);
      write_buffer_.of(*priority).emplace(offset, nullptr);
      page_priority = *priority;
    }
    return WritablePage(std::move(bytes), this, offset, page_priority);
  }

  // Reserves the space first, then writes older pages to the backend until at least as many bytes
  // are freed. With a limit of 8192, 8192 bytes in use and a new page of 4096, one page of that
  // size goes out. The failure paths below take the reservation back.
  const std::uint64_t before = write_buffer_bytes_used_.fetch_add(length);
  if (length > 0 && before + length > max_write_buffer_bytes_) {
    std::uint64_t spilled = 0;
    while (spilled < length) {
      // The lowest offset holding bytes, leaf pages first; lent entries are skipped and stay.
      std::map<std::uint64_t, PageBytes>* from = nullptr;
      std::map<std::uint64_t, PageBytes>::iterator victim;
      for (auto* map : {&write_buffer_.low_pri_cache, &write_buffer_.cache}) {
        for (auto it = map->begin(); it != map->end(); ++it) {
          if (it->second != nullptr) {
            from = map;
            victim = it;
            break;
          }
        }
        if (from != nullptr) break;
      }
      // Whatever is left is lent out and cannot be written yet, so the buffer is allowed to exceed
      // its limit.
      if (from == nullptr) break;
      // The page is erased after its write succeeded, so a failure leaves it in the buffer and
      // loses nothing. It becomes durable with the next successful sync.
      if (auto written = file_->write(victim->first, *victim->second); !written) {
        write_buffer_bytes_used_.fetch_sub(length);
        return base::Err(StorageError::io(std::move(written).error()));
      }
      const std::uint64_t size = victim->second->size();
      from->erase(victim);
      write_buffer_bytes_used_.fetch_sub(size);
      spilled += size;
    }
  }

  std::vector<std::uint8_t> bytes;
  if (candidate) {
    bytes = std::move(*candidate);
  } else if (absorb) {
    // No backend read is needed, as the caller has declared that the old contents do not matter.
    bytes.assign(length, 0);
  } else {
    if (sync_failed()) {
      write_buffer_bytes_used_.fetch_sub(length);
      return base::Err(sync_failure());
    }
    auto read = file_->read(offset, length);
    if (!read) {
      write_buffer_bytes_used_.fetch_sub(length);
      return base::Err(StorageError::io(std::move(read).error()));
    }
    bytes = std::move(read).value();
  }
  if (!priority) BR_ASSERT(!bytes.empty(), "Page buffer was empty.");
  const PagePriority page_priority = priority ? *priority : priority_of(bytes);
  // The null entry marks the page as out: finding it again before its release stops the program
  // instead of yielding a second copy.
  auto [it, inserted] = write_buffer_.of(page_priority).emplace(offset, nullptr);
  (void)it;
  BR_ASSERT(inserted, "Page was inserted into the write buffer twice.");
  return WritablePage(std::move(bytes), this, offset, page_priority);
}

// Takes a page back from its WritablePage. An in-place page needs no copy, as its bytes were
// written where they belong; its mark is cleared and the checksum noted by the writer is kept.
// Other pages move their bytes into a new shared buffer, which fills the null entry left by
// write_locked.
void CachedFile::release(WritablePage& page) {
  std::lock_guard guard(write_buffer_lock_);
  if (page.in_place_) {
    auto it = in_place_.find(page.offset_);
    BR_ASSERT(it != in_place_.end() && it->second.out, "Released page had no write-buffer entry.");
    it->second.out = false;
    it->second.noted = page.noted_;
    page.memory_ = {};
    return;
  }
  auto& map = write_buffer_.of(page.priority_);
  auto it = map.find(page.offset_);
  BR_ASSERT(it != map.end(), "Released page had no write-buffer entry.");
  BR_ASSERT(it->second == nullptr, "Released page's write-buffer entry already held a buffer.");
  it->second = make_buffer(std::move(page.bytes_));
}

// Passes the buffered pages to the backend without syncing. No page may be out for writing, since
// its bytes would be missing here.
base::Result<void, StorageError> CachedFile::write_back() {
  if (sync_failed()) return base::Err(sync_failure());
  std::lock_guard guard(write_buffer_lock_);
  for (auto* map : {&write_buffer_.cache, &write_buffer_.low_pri_cache}) {
    for (const auto& [offset, buffer] : *map) {
      BR_ASSERT(buffer != nullptr, "Write buffer was flushed while a page was out for writing.");
      if (auto written = file_->write(offset, *buffer); !written) {
        return base::Err(StorageError::io(std::move(written).error()));
      }
    }
  }
  for (const auto& [offset, page] : in_place_) {
    BR_ASSERT(!page.out, "Write buffer was flushed while a page was out for writing.");
    // Nothing to copy, unless the backend moved its memory since the page was written.
    if (auto written = file_->write(offset, page.bytes); !written) {
      return base::Err(StorageError::io(std::move(written).error()));
    }
  }
  // Cleared after the last write succeeded. If one fails, the entries stay and another attempt
  // writes them again.
  in_place_.clear();
  write_buffer_.cache.clear();
  write_buffer_.low_pri_cache.clear();
  // Resetting to zero is correct because no page is out, so no reservation is pending.
  write_buffer_bytes_used_.store(0);
  return {};
}

base::Result<void, StorageError> CachedFile::flush(bool eventual) {
  if (sync_failed()) return base::Err(sync_failure());
  BR_TRY(write_back());
  if (auto synced = file_->sync_data(eventual); !synced) {
    // Once a sync has failed it is unknown which writes reached the disk, and a later sync could
    // succeed without them. The flag therefore stays set here, whereas a failed write_back leaves
    // it alone and can be repeated.
    sync_failed_.store(true, std::memory_order_release);
    return base::Err(StorageError::io(std::move(synced).error()));
  }
  return {};
}

// Removes one page from the read cache and leaves the write buffer as it is. A page that is not
// cached is ignored; one cached at another length stops the program.
void CachedFile::invalidate(std::uint64_t offset, std::uint64_t length) {
  Stripe& s = stripe(offset);
  std::unique_lock guard(s.lock);
  for (auto* map : {&s.cache, &s.low_pri_cache}) {
    auto it = map->find(offset);
    if (it == map->end()) continue;
    if (it->second->size() != length) {
      base::fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", it->second->size(), length));
    }
    read_cache_bytes_used_.fetch_sub(length);
    map->erase(it);
    return;
  }
}

// Forgets a page's buffered bytes so that write_back will not write them. If the page is not
// buffered, for example because it was spilled earlier, nothing happens.
void CachedFile::drop_buffered_write(std::uint64_t offset, bool rollback) {
  assert_aligned(offset, page_size_);
  std::lock_guard guard(write_buffer_lock_);
  if (auto it = in_place_.find(offset); it != in_place_.end()) {
    BR_ASSERT(!it->second.out, "Buffered write was dropped while its page was out for writing.");
    // A handle may still look at an in-place page during a rollback, but not when the page is
    // freed in the ordinary way.
    BR_ASSERT(rollback || !it->second.viewed(), "Page was freed while another holder still referenced it.");
    in_place_.erase(it);
    return;
  }
  for (auto* map : {&write_buffer_.cache, &write_buffer_.low_pri_cache}) {
    auto it = map->find(offset);
    if (it == map->end()) continue;
    BR_ASSERT(it->second != nullptr, "Buffered write was dropped while its page was out for writing.");
    write_buffer_bytes_used_.fetch_sub(it->second->size());
    map->erase(it);
    return;
  }
}

void CachedFile::invalidate_all() {
  for (std::size_t i = 0; i < read_cache_stripes; ++i) {
    Stripe& s = stripes_[i];
    std::unique_lock guard(s.lock);
    for (auto* map : {&s.low_pri_cache, &s.cache}) {
      // Subtracted page by page rather than reset to zero, as other threads may be changing the
      // count through stripes that are not locked here.
      for (const auto& [offset, buffer] : *map) read_cache_bytes_used_.fetch_sub(buffer->size());
      map->clear();
    }
  }
}

base::Result<void, StorageError> CachedFile::resize(std::uint64_t length) {
  // Done before the length changes, so that pages cached up to now cannot be served for offsets
  // the file no longer has. The write buffer is not touched.
  invalidate_all();
  if (auto done = file_->set_len(length); !done) return base::Err(StorageError::io(std::move(done).error()));
  return {};
}

base::Result<std::uint64_t, StorageError> CachedFile::backend_len() const {
  auto len = file_->len();
  if (!len) return base::Err(StorageError::io(std::move(len).error()));
  return *len;
}

// Reads past both caches, so writes that are still buffered do not show in the result.
base::Result<std::vector<std::uint8_t>, StorageError> CachedFile::backend_read(std::uint64_t offset,
                                                                               std::uint64_t length) const {
  if (sync_failed()) return base::Err(sync_failure());
  auto bytes = file_->read(offset, length);
  if (!bytes) return base::Err(StorageError::io(std::move(bytes).error()));
  return std::move(bytes).value();
}

// Takes the stripe's lock itself and must not be called with that lock held.
bool CachedFile::read_cached(std::uint64_t offset) const {
  Stripe& s = stripe(offset);
  std::shared_lock guard(s.lock);
  return s.cache.contains(offset) || s.low_pri_cache.contains(offset);
}

std::optional<Checksum> CachedFile::noted_checksum(std::uint64_t offset) const {
  std::lock_guard guard(write_buffer_lock_);
  const auto it = in_place_.find(offset);
  // While the page is out its bytes may be changing, so an earlier checksum would not be reliable.
  // Pages in ordinary buffers have none here either.
  if (it == in_place_.end() || it->second.out) return std::nullopt;
  return it->second.noted;
}

// Also true for a page that is out for writing, because its entry stays in place.
bool CachedFile::buffered(std::uint64_t offset) const {
  std::lock_guard guard(write_buffer_lock_);
  return write_buffer_.cache.contains(offset) || write_buffer_.low_pri_cache.contains(offset) ||
         in_place_.contains(offset);
}

}  // namespace velk
