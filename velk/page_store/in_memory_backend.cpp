#include "velk/page_store/in_memory_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace velk {

namespace {
// Mappings grow in 2 MiB steps, so the kernel can back them with huge pages (fewer page faults on first touch).
constexpr std::size_t MAPPING_UNIT = std::size_t{2} << 20;

std::size_t mapping_length(std::uint64_t length) {
  return static_cast<std::size_t>((length + MAPPING_UNIT - 1) / MAPPING_UNIT * MAPPING_UNIT);
}

IoError out_of_memory() { return IoError{IoErrorKind::OutOfMemory, std::nullopt}; }
}  // namespace

InMemoryBackend::~InMemoryBackend() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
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

base::Result<void, IoError> InMemoryBackend::set_len(std::uint64_t length) {
  std::unique_lock guard(lock_);
  if (length > std::uint64_t{SIZE_MAX} - MAPPING_UNIT) return base::Err(out_of_memory());
  // Bytes cut off by a truncation read as zero when the store grows again: clear what stays mapped.
  if (length < size_) std::memset(data_ + length, 0, std::min(size_, mapped_) - length);
  const std::size_t wanted = mapping_length(length);
  if (wanted != mapped_) {
    void* moved;
    if (wanted == 0) {
      ::munmap(data_, mapped_);
      moved = nullptr;
    } else if (data_ == nullptr) {
      moved = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    } else {
      // Pages past the old end come back zero; a shrink releases the tail.
      moved = ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE);
    }
    if (moved == MAP_FAILED) return base::Err(out_of_memory());
    data_ = static_cast<std::uint8_t*>(moved);
    mapped_ = wanted;
    if (data_ != nullptr) ::madvise(data_, mapped_, MADV_HUGEPAGE);
  }
  size_ = static_cast<std::size_t>(length);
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
