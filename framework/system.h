#pragma once
// Declaring systems: dependencies with their access, borrow guards and handler lists. See framework/context.h for
// a whole example.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/borrow.h"
#include "base/fatal.h"
#include "framework/type_id.h"

namespace framework {

using base::kMutableBorrowConflict;
using base::kSharedBorrowConflict;
using base::Ref;
using base::RefMut;
inline constexpr const char* kSystemNotFound = "System not found.";
inline constexpr const char* kForeignThreadBorrow = "System cannot be borrowed from another thread.";

namespace detail {

class ContextCore;

// One installed system: its object, its borrow state and its place in the dependency graph. Owned by its context;
// SystemHandles keep the node (not the system) alive past an uninstall.
struct SystemNode : std::enable_shared_from_this<SystemNode> {
  TypeId type = nullptr;
  std::atomic<void*> object{nullptr};  // null while not constructed (installing, resetting, removed)
  void (*destroy)(void*) = nullptr;
  void* (*construct)(ContextCore&, SystemNode&) = nullptr;
  base::BorrowFlag borrows;
  bool shareable = true;
  std::thread::id owner;
  bool explicitly_installed = false;
  bool installing = false;
  std::uint32_t dependents = 0;  // installed systems that declare this one as a dependency
  std::uint64_t seq = 0;         // installation order; kept across resets
  std::vector<SystemNode*> dependencies;
  std::vector<TypeId> subscribed;

  // Both return the system. The object is read only once the borrow is held, so it cannot go away meanwhile.
  void* borrow_shared() {
    check_thread();
    borrows.acquire_shared();
    return constructed();
  }
  void* borrow_mut() {
    check_thread();
    borrows.acquire_exclusive();
    return constructed();
  }

 private:
  void check_thread() const {
    if (!shareable && std::this_thread::get_id() != owner) [[unlikely]] base::fatal(kForeignThreadBorrow);
  }
  void* constructed() const {
    void* value = object.load(std::memory_order_acquire);
    if (value == nullptr) [[unlikely]] base::fatal(kSystemNotFound);
    return value;
  }
};

// Borrow guards over an installed system (the system's node keeps the borrow count).
template <class T>
Ref<T> borrow_shared(SystemNode& node) {
  return Ref<T>::adopt(static_cast<const T*>(node.borrow_shared()), node.borrows);
}
template <class T>
RefMut<T> borrow_mut(SystemNode& node) {
  return RefMut<T>::adopt(static_cast<T*>(node.borrow_mut()), node.borrows);
}

}  // namespace detail

// A reference to an installed system that may travel to other threads (a shareable system borrowed shared by
// worker threads). Borrowing after the system was removed stops with "System not found.". A SystemHandle<const T>
// only borrows shared: that is what a dependency declared Shared hands out.
template <class T>
class SystemHandle {
  using System = std::remove_const_t<T>;

 public:
  SystemHandle() = default;
  explicit SystemHandle(std::shared_ptr<detail::SystemNode> node) : node_(std::move(node)) {}
  // Giving up mutable access is allowed.
  template <class U>
    requires(std::is_const_v<T> && std::is_same_v<U, System>)
  SystemHandle(const SystemHandle<U>& other)  // NOLINT: implicit, like a pointer to const
      : node_(other.node_) {}

  Ref<System> get() const { return detail::borrow_shared<System>(node()); }
  RefMut<System> get_mut() const
    requires(!std::is_const_v<T>)
  {
    return detail::borrow_mut<System>(node());
  }

 private:
  template <class>
  friend class SystemHandle;
  detail::SystemNode& node() const {
    BR_ASSERT(node_ != nullptr, kSystemNotFound);
    return *node_;
  }
  std::shared_ptr<detail::SystemNode> node_;
};

// Dependency access markers.
template <class T>
struct Shared {
  using system = T;
  static constexpr bool is_mutable = false;
};
template <class T>
struct Mutable {
  using system = T;
  static constexpr bool is_mutable = true;
};

namespace detail {
template <class T, class... D>
constexpr std::size_t dependency_index() {
  constexpr bool matches[] = {std::is_same_v<T, typename D::system>..., false};
  for (std::size_t i = 0; i < sizeof...(D); ++i)
    if (matches[i]) return i;
  return sizeof...(D);
}
template <class... D>
constexpr bool unique_systems() {
  std::size_t i = 0;
  bool unique = true;
  ((unique = unique && dependency_index<typename D::system, D...>() == i++), ...);
  return unique;
}
}  // namespace detail

// The ordered dependency list of a system, and its only way to reach other systems. Installing a system installs
// its dependencies first, in this order. Every dependency can be borrowed shared; only those declared Mutable can
// be borrowed mutably (checked at compile time).
template <class... D>
class Dependencies {
  static_assert(detail::unique_systems<D...>(), "A dependency is declared twice.");

 public:
  using List = std::tuple<D...>;
  static constexpr std::size_t size = sizeof...(D);

  Dependencies() = default;
  // Built by the framework, from the installed dependencies in declared order.
  explicit Dependencies(const std::vector<detail::SystemNode*>& nodes) {
    for (std::size_t i = 0; i < size; ++i) nodes_[i] = nodes[i];
  }

  template <class T>
  Ref<T> get() const {
    return detail::borrow_shared<T>(node<T>());
  }
  template <class T>
  RefMut<T> get_mut() const {
    constexpr std::size_t index = detail::dependency_index<T, D...>();
    static_assert(std::tuple_element_t<index, List>::is_mutable, "The dependency is declared Shared, not Mutable.");
    return detail::borrow_mut<T>(*nodes_[index]);
  }
  // Shared dependencies give a SystemHandle<const T>, mutable ones a SystemHandle<T>.
  template <class T>
  auto handle() const {
    using Access = std::conditional_t<std::tuple_element_t<detail::dependency_index<T, D...>(), List>::is_mutable, T,
                                      const T>;
    return SystemHandle<Access>(node<T>().shared_from_this());
  }

 private:
  template <class T>
  detail::SystemNode& node() const {
    constexpr std::size_t index = detail::dependency_index<T, D...>();
    static_assert(index < size, "The system is not a declared dependency.");
    BR_ASSERT(nodes_[index] != nullptr, kSystemNotFound);
    return *nodes_[index];
  }

  std::array<detail::SystemNode*, sizeof...(D)> nodes_{};
};

// A handler given as a lambda: framework::on<Tick>([](System& self, const Tick& tick) { ... }). Taking `const
// System&` borrows the system shared while the handler runs.
template <class E, class F>
struct LambdaHandler {
  using event = E;
  F function;
};
template <class E, class F>
constexpr LambdaHandler<E, F> on(F function) {
  return {function};
}

// The ordered handler list: member functions `void (System::*)(const E&)` (the system borrowed mutably while it
// runs), `void (System::*)(const E&) const` (borrowed shared), or framework::on<E>(lambda).
template <class... H>
constexpr std::tuple<H...> handlers(H... h) {
  return std::tuple<H...>{h...};
}

namespace detail {

template <class H>
struct HandlerTraits;
template <class C, class E>
struct HandlerTraits<void (C::*)(const E&)> {
  using event = E;
};
template <class C, class E>
struct HandlerTraits<void (C::*)(const E&) const> {
  using event = E;
};
template <class E, class F>
struct HandlerTraits<LambdaHandler<E, F>> {
  using event = E;
};

template <class T>
struct DependenciesOf {
  using type = Dependencies<>;
};
template <class T>
  requires requires { typename T::Dependencies; }
struct DependenciesOf<T> {
  using type = typename T::Dependencies;
};

template <class T>
constexpr auto handlers_of() {
  if constexpr (requires { T::handlers(); })
    return T::handlers();
  else
    return std::tuple<>{};
}

template <class T>
constexpr bool shareable_of() {
  if constexpr (requires { T::shareable; })
    return T::shareable;
  else
    return true;
}

template <class T, std::size_t I>
void invoke_handler(SystemNode& node, const void* event) {
  constexpr auto handler = std::get<I>(handlers_of<T>());
  using H = std::remove_cvref_t<decltype(handler)>;
  using E = typename HandlerTraits<H>::event;
  const E& typed = *static_cast<const E*>(event);
  if constexpr (std::is_member_function_pointer_v<H>) {
    if constexpr (std::is_invocable_v<H, const T&, const E&>) {
      Ref<T> self = borrow_shared<T>(node);
      ((*self).*handler)(typed);
    } else {
      RefMut<T> self = borrow_mut<T>(node);
      ((*self).*handler)(typed);
    }
  } else if constexpr (std::is_invocable_v<decltype(handler.function), const T&, const E&>) {
    Ref<T> self = borrow_shared<T>(node);
    handler.function(*self, typed);
  } else {
    RefMut<T> self = borrow_mut<T>(node);
    handler.function(*self, typed);
  }
}

}  // namespace detail
}  // namespace framework
