#include "velk/page_store/in_memory_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velk {

namespace {
// Mappings grow in 2 MiB steps, so the kernel can back them with huge pages (fewer page faults on first touch).
constexpr std::size_t MAPPING_UNIT = std::size_t{2} << 20;

std::size_t mapping_length(std::uint64_t length) {
  return static_cast<std::size_t>((length + MAPPING_UNIT - 1) / MAPPING_UNIT * MAPPING_UNIT);
}

// The address range a store reserves when it is first given a length: far more than this program's stores take, and
// address space only until used.
constexpr std::size_t RESERVATION = std::size_t{64} << 30;

IoError out_of_memory() { return IoError{IoErrorKind::OutOfMemory, std::nullopt}; }

// Stale pages are tracked in units of the smallest memory page, whatever the system's.
constexpr std::uint64_t STALE_PAGE = LentWindow::refusal_unit;

// The mappings stores left behind, for the next stores to take: at most this much memory, in at most this many.
constexpr std::size_t RECYCLE_BYTES = std::size_t{1} << 30;
constexpr std::size_t RECYCLE_COUNT = 4;

struct RecycleBin {
  std::mutex lock;
  std::vector<std::pair<std::uint8_t*, std::size_t>> kept;  // the mapping and its writable length; newest last
  std::size_t bytes = 0;
};

// Never destroyed: stores may go during the process's exit.
RecycleBin& recycle_bin() {
  static auto* const bin = new RecycleBin;
  return *bin;
}

// Keeps a store's writable mapping for the next store; false when it is not kept (the caller unmaps it).
bool recycle(std::uint8_t* data, std::size_t length) {
  if (length == 0 || length > RECYCLE_BYTES) return false;
  RecycleBin& bin = recycle_bin();
  std::lock_guard guard(bin.lock);
  while (!bin.kept.empty() && (bin.bytes + length > RECYCLE_BYTES || bin.kept.size() >= RECYCLE_COUNT)) {
    const auto [oldest, oldest_length] = bin.kept.front();
    ::munmap(oldest, oldest_length);
    bin.bytes -= oldest_length;
    bin.kept.erase(bin.kept.begin());
  }
  bin.kept.emplace_back(data, length);
  bin.bytes += length;
  return true;
}

// Gives the kept mappings back to the kernel; false when there were none. A store that cannot map memory asks
// for this before it fails: under an address space limit, memory waiting for a store that may never come must not
// make another store's growth fail.
bool drain_recycle_bin() {
  RecycleBin& bin = recycle_bin();
  std::lock_guard guard(bin.lock);
  if (bin.kept.empty()) return false;
  for (const auto& [data, length] : bin.kept) ::munmap(data, length);
  bin.kept.clear();
  bin.bytes = 0;
  return true;
}

// Makes [at, at + length) of a reservation readable and writable, giving the recycle bin back first if the system
// refuses.
bool make_writable(void* at, std::size_t length) {
  if (::mprotect(at, length, PROT_READ | PROT_WRITE) == 0) return true;
  return drain_recycle_bin() && ::mprotect(at, length, PROT_READ | PROT_WRITE) == 0;
}
}  // namespace

InMemoryBackend::~InMemoryBackend() {
  for (const auto& [address, length] : retired_) ::munmap(address, length);
  if (data_ == nullptr) return;
  // Only the writable part is kept: the rest of the reservation is address space the next store reserves anew.
  if (reserved_ > mapped_) ::munmap(data_ + mapped_, reserved_ - mapped_);
  if (!recycle(data_, mapped_) && mapped_ > 0) ::munmap(data_, mapped_);
}

void InMemoryBackend::adopt_recycled(std::size_t wanted) {
  RecycleBin& bin = recycle_bin();
  std::pair<std::uint8_t*, std::size_t> taken{nullptr, 0};
  {
    std::lock_guard guard(bin.lock);
    if (bin.kept.empty()) return;
    taken = bin.kept.back();
    bin.kept.pop_back();
    bin.bytes -= taken.second;
  }
  auto [data, length] = taken;
  // Room to grow in place again, where the address space allows it; the pages move with the mapping, uncopied.
  std::size_t reserved = length;
  if (void* grown = ::mremap(data, length, RESERVATION, MREMAP_MAYMOVE); grown != MAP_FAILED) {
    data = static_cast<std::uint8_t*>(grown);
    reserved = RESERVATION;
    ::mprotect(data + length, reserved - length, PROT_NONE);
  } else if (length < wanted) {
    // The store would move out of it at once and keep it retired to its end: address space it cannot spare.
    ::munmap(data, length);
    return;
  }
  data_ = data;
  reserved_ = reserved;
  mapped_ = length;
  stale_pages_ = static_cast<std::size_t>(length / STALE_PAGE);
  const std::size_t words = (stale_pages_ + 63) / 64;
  stale_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t bits = std::min<std::size_t>(64, stale_pages_ - 64 * w);
    stale_[w].store(bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1, std::memory_order_relaxed);
  }
}

bool InMemoryBackend::any_stale(std::uint64_t offset, std::uint64_t length) const {
  return LentWindow{data_, size_, stale_.get(), stale_pages_}.any_refused(offset, length);
}

void InMemoryBackend::clear_stale_pages(std::span<std::uint8_t> bytes, std::uint64_t offset) const {
  const std::uint64_t end = offset + bytes.size();
  for (std::uint64_t page = offset / STALE_PAGE; page < stale_pages_ && page * STALE_PAGE < end; ++page) {
    if ((stale_[page / 64].load(std::memory_order_relaxed) >> (page % 64) & 1) == 0) continue;
    const std::uint64_t from = std::max(offset, page * STALE_PAGE);
    const std::uint64_t to = std::min(end, (page + 1) * STALE_PAGE);
    std::memset(bytes.data() + (from - offset), 0, static_cast<std::size_t>(to - from));
  }
}

void InMemoryBackend::mark_stale(std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t page = from / STALE_PAGE; page < stale_pages_ && page * STALE_PAGE < to; ++page) {
    stale_[page / 64].fetch_or(std::uint64_t{1} << (page % 64), std::memory_order_relaxed);
  }
}

void InMemoryBackend::freshen(std::uint64_t offset, std::uint64_t length) {
  if (!any_stale(offset, length)) return;
  const std::uint64_t end = offset + length;
  for (std::uint64_t page = offset / STALE_PAGE; page < stale_pages_ && page * STALE_PAGE < end; ++page) {
    const std::uint64_t bit = std::uint64_t{1} << (page % 64);
    if ((stale_[page / 64].load(std::memory_order_relaxed) & bit) == 0) continue;
    // A page the write covers only in part keeps zeros around it, as a fresh page would.
    if (page * STALE_PAGE < offset || (page + 1) * STALE_PAGE > end) {
      std::memset(data_ + page * STALE_PAGE, 0, STALE_PAGE);
    }
    stale_[page / 64].fetch_and(~bit, std::memory_order_release);
  }
}

base::Result<std::uint64_t, IoError> InMemoryBackend::len() const {
  std::shared_lock guard(lock_);
  return std::uint64_t{size_};
}

base::Result<std::vector<std::uint8_t>, IoError> InMemoryBackend::read(std::uint64_t offset,
                                                                        std::uint64_t length) const {
  std::shared_lock guard(lock_);
  if (!range_inside(offset, length, size_)) return base::Err(IoError::out_of_range());
  std::vector<std::uint8_t> bytes(data_ + offset, data_ + offset + length);
  if (stale_pages_ != 0) clear_stale_pages(bytes, offset);
  return bytes;
}

base::Result<void, IoError> InMemoryBackend::read_with(
    std::uint64_t offset, std::uint64_t length, const std::function<void(std::span<const std::uint8_t>)>& use) const {
  std::shared_lock guard(lock_);
  if (!range_inside(offset, length, size_)) return base::Err(IoError::out_of_range());
  if (stale_pages_ != 0 && any_stale(offset, length)) {
    std::vector<std::uint8_t> bytes(data_ + offset, data_ + offset + length);
    clear_stale_pages(bytes, offset);
    use(bytes);
    return {};
  }
  use(std::span<const std::uint8_t>(data_ + offset, static_cast<std::size_t>(length)));
  return {};
}

void InMemoryBackend::copy_touched(std::uint8_t* to, std::size_t length) const {
  // Only the mapping units that were ever touched: the rest reads as zero in the new reservation already, and
  // copying it would make a store that is mostly slack resident in full.
  for (std::size_t at = 0; at < length; at += MAPPING_UNIT) {
    const std::size_t n = std::min(MAPPING_UNIT, length - at);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present((n + page - 1) / page);
    const bool touched = ::mincore(data_ + at, n, present.data()) != 0 ||
                         std::any_of(present.begin(), present.end(), [](unsigned char p) { return (p & 1) != 0; });
    if (touched) std::memcpy(to + at, data_ + at, n);
  }
}

const std::uint8_t* InMemoryBackend::lend(std::uint64_t offset, std::uint64_t length) const {
  return lent_window().lend(offset, length);
}

LentWindow InMemoryBackend::lent_window() const {
  // A window stays good for the ranges a reader keeps from being written or cut off, as a single lend does: a move
  // to a new reservation leaves the old one mapped with the bytes it had, and a shrink only cuts what no reader keeps.
  for (;;) {
    const std::uint64_t sequence = lend_sequence_.load(std::memory_order_acquire);
    std::uint8_t* const data = lend_data_.load(std::memory_order_acquire);
    const std::size_t size = lend_size_.load(std::memory_order_acquire);
    if (sequence % 2 == 0 && lend_sequence_.load(std::memory_order_relaxed) == sequence) {
      if (data == nullptr) return {};
      // The stale bits were set up before the first publication this load saw; they are only cleared since (or set
      // past the published length), so the window reads them as lend() would.
      return LentWindow{data, size, stale_.get(), stale_pages_};
    }
    std::this_thread::yield();  // set_len is publishing: three stores away
  }
}

void InMemoryBackend::publish(std::uint8_t* data, std::size_t size) {
  const std::uint64_t sequence = lend_sequence_.load(std::memory_order_relaxed);
  lend_sequence_.store(sequence + 1, std::memory_order_relaxed);
  lend_data_.store(data, std::memory_order_release);
  lend_size_.store(size, std::memory_order_release);
  lend_sequence_.store(sequence + 2, std::memory_order_release);
}

base::Result<void, IoError> InMemoryBackend::set_len(std::uint64_t length) {
  std::unique_lock guard(lock_);
  if (length > std::uint64_t{SIZE_MAX} - MAPPING_UNIT) return base::Err(out_of_memory());
  const std::size_t wanted = mapping_length(length);
  if (data_ == nullptr && wanted > 0) adopt_recycled(wanted);
  // Nothing past the new length is lent from here on, before any of it goes.
  if (length < size_) publish(data_, static_cast<std::size_t>(length));
  // Bytes cut off by a truncation read as zero when the store grows again: clear what stays mapped (the released
  // tail comes back zero by itself; clearing it would only touch memory that is about to go).
  if (length < size_) std::memset(data_ + length, 0, std::min(size_, wanted) - length);
  if (wanted > reserved_) {
    // A new reservation; the bytes move there once. Views lent from the old one stay valid: it is only retired.
    // Under an address space limit (ulimit -v) the full range may be refused: then twice the length, or just the
    // length, still serves (moving again sooner), and leaves the rest of the limit to the program's other stores.
    const std::size_t doubled = wanted > SIZE_MAX / 2 ? wanted : 2 * wanted;
    std::size_t reserve = 0;
    void* fresh = MAP_FAILED;
    for (const std::size_t size : {std::max(RESERVATION, doubled), doubled, wanted}) {
      if (size == reserve) continue;
      reserve = size;
      fresh = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (fresh != MAP_FAILED) break;
    }
    if (fresh == MAP_FAILED && drain_recycle_bin()) {
      reserve = wanted;
      fresh = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (fresh == MAP_FAILED) return base::Err(out_of_memory());
    if (!make_writable(fresh, wanted)) {
      ::munmap(fresh, reserve);
      return base::Err(out_of_memory());
    }
    ::madvise(fresh, wanted, MADV_HUGEPAGE);
    if (data_ != nullptr) {
      copy_touched(static_cast<std::uint8_t*>(fresh), std::min<std::size_t>(size_, static_cast<std::size_t>(length)));
      retired_.emplace_back(data_, reserved_);
    }
    data_ = static_cast<std::uint8_t*>(fresh);
    reserved_ = reserve;
  } else if (wanted > mapped_) {
    // Pages past the old end are zero: they were never touched, or released when the store shrank.
    if (!make_writable(data_ + mapped_, wanted - mapped_)) return base::Err(out_of_memory());
    ::madvise(data_ + mapped_, wanted - mapped_, MADV_HUGEPAGE);
  } else if (wanted < mapped_) {
    // A shrink releases the tail's memory, but for the recycled part: a new store starts short of the one before
    // and grows into that memory again. What this store wrote there is stale from now on.
    const std::size_t keep = std::max(wanted, static_cast<std::size_t>(stale_pages_ * STALE_PAGE));
    if (keep < mapped_) {
      ::madvise(data_ + keep, mapped_ - keep, MADV_DONTNEED);
      ::mprotect(data_ + keep, mapped_ - keep, PROT_NONE);
    }
    mark_stale(wanted, std::min(size_, keep));
    mapped_ = keep;
  }
  mapped_ = std::max(mapped_, wanted);
  size_ = static_cast<std::size_t>(length);
  publish(data_, size_);
  return {};
}

base::Result<void, IoError> InMemoryBackend::sync_data(bool) { return {}; }

base::Result<void, IoError> InMemoryBackend::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::unique_lock guard(lock_);
  if (!range_inside(offset, bytes.size(), size_)) return base::Err(IoError::out_of_range());
  if (stale_pages_ != 0) freshen(offset, bytes.size());
  if (!bytes.empty() && bytes.data() != data_ + offset) std::memcpy(data_ + offset, bytes.data(), bytes.size());
  return {};
}

std::uint8_t* InMemoryBackend::zeroed_in_place(std::uint64_t offset, std::uint64_t length, std::uint64_t written) {
  std::unique_lock guard(lock_);
  if (length == 0 || !range_inside(offset, length, size_)) return nullptr;
  if (stale_pages_ != 0) freshen(offset, length);
  // What the writer fills is not cleared first: for a new page that is most of it, and clearing memory costs about
  // as much as writing it.
  written = std::min(written, length);
  std::memset(data_ + offset + written, 0, static_cast<std::size_t>(length - written));
  return data_ + offset;
}

std::optional<std::uint64_t> InMemoryBackend::resident_bytes() const {
  std::shared_lock guard(lock_);
  if (data_ == nullptr || size_ == 0) return std::uint64_t{0};
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (size_ + page - 1) / page * page;
  std::vector<unsigned char> present(length / page);
  if (::mincore(data_, length, present.data()) != 0) return std::uint64_t{0};
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < present.size(); ++i) {
    // A page the previous store left is not this store's.
    if ((present[i] & 1) != 0 && !any_stale(i * page, page)) bytes += page;
  }
  return bytes;
}

std::string InMemoryBackend::debug() const {
  std::shared_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return "InMemoryBackend(RwLock { data: <locked> })";
  return fmt::format("InMemoryBackend(RwLock {{ data: <{} bytes> }})", size_);
}

}  // namespace velk
