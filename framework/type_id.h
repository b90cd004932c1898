#pragma once
// Process-unique identity of a C++ type, with the type's full name ("network::on::ChannelFlushed"). Events, systems
// and peer messages are keyed by it; comparing two ids is one pointer comparison.

#include <string_view>
#include <type_traits>

namespace framework {

struct TypeInfo {
  std::string_view name;
};

// Compared by address: one TypeInfo exists per type in the whole process.
using TypeId = const TypeInfo*;

namespace detail {

template <class T>
constexpr std::string_view raw_type_name() {
  return __PRETTY_FUNCTION__;
}

// Cuts the type out of the compiler's function signature: GCC writes "[with T = ns::Type; ...]", clang "[T = ns::Type]".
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

template <class T>
inline constexpr TypeInfo type_info{type_name_of<T>()};

}  // namespace detail

template <class T>
constexpr TypeId type_id() {
  return &detail::type_info<std::remove_cvref_t<T>>;
}

template <class T>
constexpr std::string_view type_name() {
  return detail::type_info<std::remove_cvref_t<T>>.name;
}

}  // namespace framework
