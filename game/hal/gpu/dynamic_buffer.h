#pragma once
// DynamicBuffer: one large storage buffer handed out in runs of 8192-byte pages, placed next fit after a cursor,
// growing (a GPU-side copy, offsets kept) when no run fits. PageAllocator is its bookkeeping, free of GPU calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "game/hal/gpu/buffers.h"

namespace hal::gpu {

inline constexpr std::uint32_t kDynamicBufferPageSize = 8192;
// The initial buffer is at most this large (growth may go further, up to the device's limit).
inline constexpr std::uint64_t kDynamicBufferInitialCap = 512u << 20;
// Handle offsets are 32-bit: past this size a run's offset would not fit its handle.
inline constexpr std::uint64_t kDynamicBufferMaxBytes = std::uint64_t{1} << 32;

struct DynamicBufferHandle {
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t pages = 0;
  bool operator==(const DynamicBufferHandle&) const = default;
};

// An allocation that would take the buffer past what the device allows.
struct BufferFull {
  std::uint64_t requested_bytes;
  std::uint64_t limit_bytes;
};
std::string display(const BufferFull& error);

// The next process-wide buffer id ("Dynamic buffer ID overflow." once the counter wraps to 0).
std::uint32_t next_dynamic_buffer_id();

class PageAllocator {
 public:
  struct Placement {
    std::uint64_t first_page;
    std::uint64_t pages;
    std::optional<std::uint64_t> grown_bytes;  // the buffer's new size when the run needed growth
  };

  // `size_limit`: the most bytes the buffer may ever hold (never more than kDynamicBufferMaxBytes).
  PageAllocator(std::uint32_t id, std::uint64_t pages, std::uint64_t size_limit);

  // Reserves the pages for `bytes` (> 0), growing the page map when no run fits; refused, with nothing taken, when
  // growth would pass the limit.
  base::Result<Placement, BufferFull> reserve(std::uint64_t bytes);
  // Releases a handle's pages; the cursor stays. Stops on a handle of another buffer or pages outside the map.
  void free(const DynamicBufferHandle& handle);

  std::uint32_t id() const { return id_; }
  std::uint64_t cursor() const { return cursor_; }
  std::uint64_t page_count() const { return page_count_; }
  bool in_use(std::uint64_t page) const { return (words_[page / 64] >> (page % 64)) & 1; }

 private:
  std::optional<std::uint64_t> search(std::uint64_t from, std::uint64_t end, std::uint64_t n) const;
  std::uint64_t find(std::uint64_t from, std::uint64_t end, bool set) const;
  void mark(std::uint64_t first, std::uint64_t n, bool set);
  void resize_map(std::uint64_t pages);

  std::uint32_t id_;
  std::uint64_t cursor_ = 0;
  std::uint64_t page_count_ = 0;
  std::uint64_t size_limit_;
  std::vector<std::uint64_t> words_;
};

class DynamicBuffer {
 public:
  // The initial size is the largest power of two (at least 8192) within the device's storage-binding and buffer
  // limits and `initial_cap`. Growth stops at the device's limits, or earlier at `size_limit`.
  DynamicBuffer(Device& device, std::uint32_t usage, std::uint64_t initial_cap = kDynamicBufferInitialCap,
                std::uint64_t size_limit = kDynamicBufferMaxBytes);

  // Reserves pages for the bytes and writes them at the start of the run. 0 bytes take and write nothing.
  base::Result<DynamicBufferHandle, BufferFull> allocate(Device& device, const Queue& queue,
                                                         std::span<const std::byte> bytes);
  void free(const DynamicBufferHandle& handle) { pages_.free(handle); }

  std::uint32_t id() const { return pages_.id(); }
  std::uint32_t page_size() const { return kDynamicBufferPageSize; }
  const PageAllocator& pages() const { return pages_; }
  GrowableBuffer& buffer() { return buffer_; }
  const GrowableBuffer& buffer() const { return buffer_; }

 private:
  GrowableBuffer buffer_;
  PageAllocator pages_;
};

// The initial size rule on its own: largest power of two ≤ min(limits, cap), at least one page.
std::uint64_t dynamic_buffer_initial_size(const Limits& limits, std::uint32_t usage, std::uint64_t cap);

}  // namespace hal::gpu
