#pragma once
// Component types, known to the store by a dense process-wide id and the few operations it needs to keep values of
// the type in type-erased columns. Any movable type is a component.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>


namespace ecs {

using ComponentId = std::uint32_t;

struct ComponentInfo {
  ComponentId id;
  std::size_t size;
  std::size_t align;
  bool trivial;                              // relocated with memcpy, never destroyed
  void (*relocate)(void* to, void* from);    // move-construct `to` from `from`, then destroy `from`
  void (*destroy)(void* value);
};

namespace detail {
const ComponentInfo& register_component(ComponentInfo info);

template <class T>
const ComponentInfo& component_info_of() {
  static_assert(std::is_move_constructible_v<T> && std::is_destructible_v<T>, "Components must be movable.");
  static const ComponentInfo& info = register_component(ComponentInfo{
      0,
      sizeof(T),
      alignof(T),
      std::is_trivially_copyable_v<T>,
      [](void* to, void* from) {
        T* source = static_cast<T*>(from);
        ::new (to) T(std::move(*source));
        source->~T();
      },
      [](void* value) { static_cast<T*>(value)->~T(); },
  });
  return info;
}
}  // namespace detail

template <class T>
const ComponentInfo& component_info() {
  return detail::component_info_of<std::remove_cvref_t<T>>();
}
template <class T>
ComponentId component_id() {
  return component_info<T>().id;
}

}  // namespace ecs
