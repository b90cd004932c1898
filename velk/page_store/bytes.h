#pragma once
// Little-endian, unaligned integer access: every integer of the stored format is read and written through these.
// One unaligned load or store each on a little-endian machine: branch rebuilds and checksum copies run through
// them for every child of a page.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace velk {

namespace bytes_detail {
template <typename T>
T to_little(T v) {
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}
template <typename T>
T load(std::span<const std::uint8_t> b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return to_little(v);
}
template <typename T>
void store(std::span<std::uint8_t> b, std::size_t at, T v) {
  v = to_little(v);
  std::memcpy(b.data() + at, &v, sizeof v);
}
}  // namespace bytes_detail

inline std::uint16_t load_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return bytes_detail::load<std::uint16_t>(b, at);
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return bytes_detail::load<std::uint32_t>(b, at);
}
inline std::uint64_t load_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return bytes_detail::load<std::uint64_t>(b, at);
}
inline void store_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) { bytes_detail::store(b, at, v); }
inline void store_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) { bytes_detail::store(b, at, v); }
inline void store_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) { bytes_detail::store(b, at, v); }

}  // namespace velk
