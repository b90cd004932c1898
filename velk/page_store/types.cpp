#include "velk/page_store/types.h"

#include <fmt/format.h>
#include <xxhash.h>
#if defined(__x86_64__)
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include "velk/page_store/bytes.h"

namespace velk {

PageNumber PageNumber::from_bytes(std::span<const std::uint8_t> bytes) { return from_le_u64(load_u64(bytes, 0)); }

void PageNumber::write_to(std::span<std::uint8_t> bytes) const { store_u64(bytes, 0, to_le_u64()); }

std::string to_string(const PageNumber& page) {
  return fmt::format("r{}.{}/{}", page.region, page.page_index, page.page_order);
}

Checksum Checksum::from_bytes(std::span<const std::uint8_t> bytes) {
  return Checksum{load_u64(bytes, 0), load_u64(bytes, 8)};
}

void Checksum::write_to(std::span<std::uint8_t> bytes) const {
  store_u64(bytes, 0, low);
  store_u64(bytes, 8, high);
}

Checksum xxh3_checksum(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  // The widest vector unit the CPU has: a commit hashes every page it writes, and the plain entry point keeps to the
  // baseline x86-64 one. Every unit gives the same hash.
  const XXH128_hash_t h = XXH3_128bits_dispatch(bytes.data(), bytes.size());
#else
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
#endif
  return Checksum{h.low64, h.high64};
}

std::string debug(const TransactionId& id) { return fmt::format("TransactionId({})", id.id); }

}  // namespace velk
