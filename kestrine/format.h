#pragma once
// What Kestrine needs to know about a data type before it can hold it in an object slot: an identity to compare, a
// name for stop messages, and (for allocation and writes) a descriptor and a change record.

#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/fatal.h"
#include "base/type_id.h"

namespace kestrine {

// Formats are told apart by the process-wide type identity.
using base::TypeId;

// How Kestrine sees a format F. The primary template reads these members of F itself; a type that cannot carry
// them (or should not know about Kestrine) specialises FormatTraits instead.
//
//   static constexpr std::string_view type_name;   full module path, used in stop messages (every format)
//   using Descriptor = ...;                          what allocation is given (formats that are allocated)
//   static F create(const Descriptor&);              the initial value (formats that are allocated)
//   using Change = ...;                              what a write view declares it may change (writable formats)
template <class F>
struct FormatTraits {
  static constexpr std::string_view type_name = F::type_name;
};

namespace internal {
template <class F>
concept HasDescriptor = requires { typename F::Descriptor; };
template <class F>
concept HasChange = requires { typename F::Change; };
}  // namespace internal

template <class F>
  requires internal::HasDescriptor<F>
struct FormatTraits<F> {
  static constexpr std::string_view type_name = F::type_name;
  using Descriptor = typename F::Descriptor;
  static F create(const Descriptor& descriptor) { return F::create(descriptor); }
};

template <class F>
  requires internal::HasDescriptor<F> && internal::HasChange<F>
struct FormatTraits<F> {
  static constexpr std::string_view type_name = F::type_name;
  using Descriptor = typename F::Descriptor;
  using Change = typename F::Change;
  static F create(const Descriptor& descriptor) { return F::create(descriptor); }
};

template <class F>
concept AllocatableFormat = requires(const typename FormatTraits<F>::Descriptor& d) {
  { FormatTraits<F>::create(d) } -> std::convertible_to<F>;
};

template <class F>
concept WritableFormat = requires { typename FormatTraits<F>::Change; };

template <class F>
using DescriptorOf = typename FormatTraits<F>::Descriptor;
template <class F>
using ChangeOf = typename FormatTraits<F>::Change;

// An owned value of a type known only by its TypeId. Each value has a heap allocation of its own, so its address
// stays put while the tables that refer to it grow.
class ErasedValue {
 public:
  ErasedValue() = default;
  template <class T, class... Args>
  static ErasedValue make(Args&&... args) {
    ErasedValue value;
    value.ptr_ = new T(std::forward<Args>(args)...);
    value.destroy_ = [](void* p) { delete static_cast<T*>(p); };
    value.type_ = TypeId::of<T>();
    return value;
  }
  ErasedValue(ErasedValue&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), destroy_(other.destroy_), type_(other.type_) {}
  ErasedValue& operator=(ErasedValue&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      destroy_ = other.destroy_;
      type_ = other.type_;
    }
    return *this;
  }
  ErasedValue(const ErasedValue&) = delete;
  ErasedValue& operator=(const ErasedValue&) = delete;
  ~ErasedValue() { reset(); }

  void reset() {
    if (ptr_ != nullptr) destroy_(std::exchange(ptr_, nullptr));
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  TypeId type() const { return type_; }
  void* get() const { return ptr_; }
  template <class T>
  T& as() const {
    BR_ASSERT(type_ == TypeId::of<T>() && ptr_ != nullptr, "Value was not of the requested type.");
    return *static_cast<T*>(ptr_);
  }

 private:
  void* ptr_ = nullptr;
  void (*destroy_)(void*) = nullptr;
  TypeId type_;
};

// A borrowed descriptor of some format, as a derived-format provider receives its parent's.
class AnyDescriptor {
 public:
  AnyDescriptor(TypeId type, const void* value) : type_(type), value_(value) {}
  template <class D>
  const D& as() const {
    BR_ASSERT(type_ == TypeId::of<D>(), "Descriptor was not of the requested type.");
    return *static_cast<const D*>(value_);
  }
  TypeId type() const { return type_; }

 private:
  TypeId type_;
  const void* value_;
};

}  // namespace kestrine
