#pragma once
// What the record-table layer needs to know of a record type: the table it lives in, the shape of that table's
// keys and values, and how its values become bytes and back. One table per record type, named after the type.
//
// A record type is a plain struct:
//
//   struct SavedThing {
//     static constexpr std::string_view table_name = "SavedThing";
//     static constexpr std::size_t key_width = 16;                  // keys are byte arrays of this width
//     static constexpr std::optional<std::size_t> value_width = {}; // none: byte strings; N: byte arrays of N
//     using Value = Thing;                                          // what callers insert and get
//     static Bytes encode(const Value&);                            // or base::Result<Bytes, SomeError>
//     static base::Result<Value, SomeError> decode(std::span<const std::uint8_t>);  // or a plain Value
//   };
//
// `Bytes` is any contiguous container of bytes (a vector, an array). An encoder error becomes
// TarnlockError::Serialize, a decoder error TarnlockError::Deserialize; both need `display` and `debug` found by
// argument-dependent lookup. The layer hands `decode` exactly the stored bytes, which have the value width when
// the table has one.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "velk/database/types.h"

namespace tarnlock {

using Key = std::span<const std::uint8_t>;

// The shape of one record table as its stored definition must show it.
struct TableLayout {
  std::string_view name;
  std::uint64_t key_width = 0;
  std::optional<std::uint64_t> value_width;  // none: variable-width byte strings

  // What the table's definition must hold: key "[u8;N]", value "&[u8]" or "[u8;N]", bytewise key order.
  velk::TableSpec spec() const;
  friend bool operator==(const TableLayout&, const TableLayout&) = default;
};

namespace detail {
template <class T>
inline constexpr bool is_result = false;
template <class T, class E>
inline constexpr bool is_result<base::Result<T, E>> = true;

// The value of a plain T, or of a Result<T, E>.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T, class E>
struct Unwrapped<base::Result<T, E>> {
  using type = T;
};
template <class T>
using unwrapped_t = typename Unwrapped<std::remove_cvref_t<T>>::type;
}  // namespace detail

template <class R>
concept RecordType = requires(const typename R::Value& value, std::span<const std::uint8_t> bytes) {
  { R::table_name } -> std::convertible_to<std::string_view>;
  { R::key_width } -> std::convertible_to<std::size_t>;
  { R::value_width } -> std::convertible_to<std::optional<std::size_t>>;
  { std::span<const std::uint8_t>(std::declval<const detail::unwrapped_t<decltype(R::encode(value))>&>()) };
  requires std::same_as<detail::unwrapped_t<decltype(R::decode(bytes))>, typename R::Value>;
};

template <RecordType R>
constexpr TableLayout layout_of() {
  return TableLayout{R::table_name, R::key_width,
                     R::value_width ? std::optional<std::uint64_t>(*R::value_width) : std::nullopt};
}

// A value unique to each record type, compared to find the type's cached table.
using TypeIdentity = const void*;
namespace detail {
// Not const, so that no constant merging can give two types one address.
template <class R>
inline std::uint8_t identity_tag = 0;
}
template <class R>
constexpr TypeIdentity type_identity() {
  return &detail::identity_tag<R>;
}

}  // namespace tarnlock
