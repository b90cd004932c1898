#include "velk/page_store/types.h"

#include <fmt/format.h>
#include <xxhash.h>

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
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum{h.low64, h.high64};
}

std::string debug(const TransactionId& id) { return fmt::format("TransactionId({})", id.id); }

}  // namespace velk
