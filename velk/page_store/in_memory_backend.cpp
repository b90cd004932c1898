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
}  // namespace

InMemoryBackend::~InMemoryBackend() {
  if (data_ != nullptr) ::munmap(data_, reserved_);
  for (const auto& [address, length] : retired_) ::munmap(address, length);
}

base::Result<std::uint64_t, IoError> InMemoryBackend::len() const {
  std::shared_lock guard(lock_);
  return std::uint64_t{size_};
}

base::Result<std::vector<std::uint8_t>, IoError> InMemoryBackend::read(std::uint64_t offset,
                                                                        std::uint64_t length) const {
  std::shared_lock guard(lock_);
  if (!range_inside(offset, length, size_)) return base::Err(IoError::out_of_range());
  return std::vector<std::uint8_t>(data_ + offset, data_ + offset + length);
}

base::Result<void, IoError> InMemoryBackend::read_with(
    std::uint64_t offset, std::uint64_t length, const std::function<void(std::span<const std::uint8_t>)>& use) const {
  std::shared_lock guard(lock_);
  if (!range_inside(offset, length, size_)) return base::Err(IoError::out_of_range());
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
      return LentWindow{data, data != nullptr ? size : 0};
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
    if (fresh == MAP_FAILED) return base::Err(out_of_memory());
    if (::mprotect(fresh, wanted, PROT_READ | PROT_WRITE) != 0) {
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
    if (::mprotect(data_ + mapped_, wanted - mapped_, PROT_READ | PROT_WRITE) != 0) return base::Err(out_of_memory());
    ::madvise(data_ + mapped_, wanted - mapped_, MADV_HUGEPAGE);
  } else if (wanted < mapped_) {
    // A shrink releases the tail's memory.
    ::madvise(data_ + wanted, mapped_ - wanted, MADV_DONTNEED);
    ::mprotect(data_ + wanted, mapped_ - wanted, PROT_NONE);
  }
  mapped_ = wanted;
  size_ = static_cast<std::size_t>(length);
  publish(data_, size_);
  return {};
}

base::Result<void, IoError> InMemoryBackend::sync_data(bool) { return {}; }

base::Result<void, IoError> InMemoryBackend::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::unique_lock guard(lock_);
  if (!range_inside(offset, bytes.size(), size_)) return base::Err(IoError::out_of_range());
  if (!bytes.empty()) std::memcpy(data_ + offset, bytes.data(), bytes.size());
  return {};
}

std::uint64_t InMemoryBackend::resident_bytes() const {
  std::shared_lock guard(lock_);
  if (data_ == nullptr || size_ == 0) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (size_ + page - 1) / page * page;
  std::vector<unsigned char> present(length / page);
  if (::mincore(data_, length, present.data()) != 0) return 0;
  std::uint64_t pages = 0;
  for (const unsigned char p : present) pages += p & 1;
  return pages * page;
}

std::string InMemoryBackend::debug() const {
  std::shared_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return "InMemoryBackend(RwLock { data: <locked> })";
  return fmt::format("InMemoryBackend(RwLock {{ data: <{} bytes> }})", size_);
}

}  // namespace velk
