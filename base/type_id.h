#pragma once
// Process-unique identity of a C++ type, with the type's full name ("network::on::ChannelFlushed"). Events,
// systems, peer messages and data formats are keyed by it; comparing two ids is one pointer comparison.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

struct TypeInfo {
  std::string_view name;
};

namespace detail {

template <class T>
constexpr std::string_view raw_type_name() {
  return __PRETTY_FUNCTION__;
}

// Cuts the type out of the compiler's function signature: GCC writes "[with T = ns::Type; ...]",
// clang "[T = ns::Type]".
template <class T>
constexpr std::string_view type_name_of() {
  std::string_view raw = raw_type_name<T>();
  std::string_view::size_type start = raw.find("T = ");
  if (start == std::string_view::npos) return raw;
  start += 4;
  std::string_view::size_type end = raw.find_first_of(";]", start);
  if (end == std::string_view::npos) end = raw.size();
  return raw.substr(start, end - start);
}

// One per type in the whole process: an inline variable has a single address across every translation unit.
template <class T>
inline constexpr TypeInfo type_info{type_name_of<T>()};

}  // namespace detail

// Compared by address; the default (or null) id names no type. `const T&` and `T` share one id.
class TypeId {
 public:
  constexpr TypeId() = default;
  constexpr TypeId(std::nullptr_t) {}  // NOLINT: implicit, so that an id can start out as null
  template <class T>
  static constexpr TypeId of() {
    return TypeId(&detail::type_info<std::remove_cvref_t<T>>);
  }

  constexpr bool operator==(const TypeId&) const = default;
  constexpr explicit operator bool() const { return info_ != nullptr; }
  // The type's name; empty for the null id.
  constexpr std::string_view name() const { return info_ != nullptr ? info_->name : std::string_view(); }
  constexpr const void* raw() const { return info_; }

  template <class H>
  friend H AbslHashValue(H state, TypeId id) {
    return H::combine(std::move(state), id.info_);
  }

 private:
  explicit constexpr TypeId(const TypeInfo* info) : info_(info) {}
  const TypeInfo* info_ = nullptr;
};

template <class T>
constexpr TypeId type_id() {
  return TypeId::of<T>();
}

template <class T>
constexpr std::string_view type_name() {
  return detail::type_info<std::remove_cvref_t<T>>.name;
}

}  // namespace base
