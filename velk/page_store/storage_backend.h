#pragma once
// The flat, growable run of bytes a store lives in. The page cache owns the backend and is its only user after the
// store is open; implementations must be safe to call from several threads at once.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "velk/page_store/errors.h"

namespace velk {

// The bytes a backend lends, taken at once: their start and the store length lend() checks ranges against.
struct LentWindow {
  // The unit of the pages a backend may refuse to lend inside the window.
  static constexpr std::uint64_t refusal_unit = 4096;

  const std::uint8_t* data = nullptr;  // null: none lent
  std::uint64_t size = 0;
  // One bit per refusal unit of the first `refusable` units, set while the backend refuses to lend that unit (the
  // in-memory backend's pages a previous store left); the bits are the backend's and live as long as it does.
  const std::atomic<std::uint64_t>* refused = nullptr;
  std::uint64_t refusable = 0;

  bool empty() const { return data == nullptr; }
  // lend(offset, length) as the backend answers it: the window's bytes for a range inside the store none of whose
  // units is refused (the refusals read now).
  const std::uint8_t* lend(std::uint64_t offset, std::uint64_t length) const;
  // Whether a unit of [offset, offset + length) is refused; the range lies inside the window.
  bool any_refused(std::uint64_t offset, std::uint64_t length) const;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The store's length in bytes.
  virtual base::Result<std::uint64_t, IoError> len() const = 0;
  // Exactly `length` bytes from `offset`, or an error; never a short read.
  virtual base::Result<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::uint64_t length) const = 0;
  // Runs `use` on exactly `length` bytes from `offset` (the same bytes read() gives), or answers read()'s error
  // without running it. A backend that holds its bytes in memory lends them without a copy; `use` must not call
  // back into the backend.
  virtual base::Result<void, IoError> read_with(std::uint64_t offset, std::uint64_t length,
                                                const std::function<void(std::span<const std::uint8_t>)>& use) const {
    auto bytes = read(offset, length);
    if (!bytes) return base::Err(std::move(bytes).error());
    use(*bytes);
    return {};
  }
  // The address of [offset, offset + length) when the backend holds its bytes in memory at a fixed place: the bytes
  // stay there, unchanged, until that range is written or cut off or the backend is destroyed. Null when the
  // backend does not lend its bytes or the range is outside the store (read() then gives the answer).
  virtual const std::uint8_t* lend(std::uint64_t /*offset*/, std::uint64_t /*length*/) const { return nullptr; }
  // What lend() answers for every range at once, for a reader that lends many ranges in a row (LentWindow::lend),
  // with the promise of lend() for each range. Empty when the backend does not lend a window (lend() still may).
  virtual LentWindow lent_window() const { return {}; }
  // Writable bytes of [offset, offset + length) where the backend holds them, set to zero, for a writer that fills
  // a new range in place instead of handing write() a copy of it. They are the range's bytes until the range is
  // written, cut off or the backend is destroyed; a later write() of those same bytes copies nothing (or carries
  // them over, should the backend have moved its memory meanwhile). Null when the backend does not hold its bytes
  // in memory or the range lies outside the store: the writer keeps its own copy then.
  // The first `written` bytes are the writer's to fill every one of: they are left as they are (whatever the range
  // held before), and only the rest is set to zero.
  virtual std::uint8_t* zeroed_in_place(std::uint64_t /*offset*/, std::uint64_t /*length*/,
                                        std::uint64_t /*written*/ = 0) {
    return nullptr;
  }
  // Grows (with zero bytes) or truncates the store. Every range inside the new length is readable and writable
  // afterwards.
  virtual base::Result<void, IoError> set_len(std::uint64_t length) = 0;
  // Returns once the bytes written before it are durable; `eventual` accepts an eventual guarantee.
  virtual base::Result<void, IoError> sync_data(bool eventual) = 0;
  // Writes all the bytes at `offset` or fails having written nothing; never grows the store.
  virtual base::Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;

  // The bytes of memory the backend holds for the store where it can tell (a backend in memory: the pages it has
  // touched and not given back, which may be fewer than its length), else none. May take time in proportion to the
  // store's length.
  virtual std::optional<std::uint64_t> resident_bytes() const { return std::nullopt; }

  virtual std::string debug() const = 0;
};

// True when [offset, offset + length) lies inside a store of `store_len` bytes; an overflowing sum is outside.
inline bool range_inside(std::uint64_t offset, std::uint64_t length, std::uint64_t store_len) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return false;
  return end <= store_len;
}

inline bool LentWindow::any_refused(std::uint64_t offset, std::uint64_t length) const {
  if (length == 0 || offset / refusal_unit >= refusable) return false;
  const std::uint64_t first = offset / refusal_unit;
  const std::uint64_t last = std::min<std::uint64_t>((offset + length - 1) / refusal_unit, refusable - 1);
  const auto mask = [](std::uint64_t low, std::uint64_t high) {
    return (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
  };
  // A lent page mostly lies within one word of bits: one look, no loop.
  if (first / 64 == last / 64) {
    return (refused[first / 64].load(std::memory_order_acquire) & mask(first % 64, last % 64)) != 0;
  }
  for (std::uint64_t word = first / 64; word <= last / 64; ++word) {
    const std::uint64_t low = word == first / 64 ? first % 64 : 0;
    const std::uint64_t high = word == last / 64 ? last % 64 : 63;
    if ((refused[word].load(std::memory_order_acquire) & mask(low, high)) != 0) return true;
  }
  return false;
}

inline const std::uint8_t* LentWindow::lend(std::uint64_t offset, std::uint64_t length) const {
  if (data == nullptr || !range_inside(offset, length, size)) return nullptr;
  return refusable != 0 && any_refused(offset, length) ? nullptr : data + offset;
}

}  // namespace velk
