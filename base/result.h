/*
 * Carries a value or an error through return values, kept in a variant whose index tells them
 * apart: 0 for the value, 1 for the error. Err<E> marks what a function returns as an error, and
 * BR_TRY unwraps a Result in the caller, moving an error into a new Err for the enclosing
 * function's own Result. Reading the side that is not held trips BR_ASSERT, so callers test
 * has_value() first or use value_or.
 */
#pragma once
// Result<T, E>: a value or the error that outside input caused. Errors are plain enumerations or small structs that
// provide their display text through a `display` function found by argument-dependent lookup.

#include <type_traits>
#include <utility>
#include <variant>

#include "base/fatal.h"

namespace base {

template <class E>
struct Err {
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Builds in place at index 0, since T and E may be the same type. Result itself is excluded so
  // that copies and moves go to the ordinary constructors rather than into a T built from a
  // Result.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The error may be of another type G from which E can be built, which lets BR_TRY pass errors
  // between functions with different error types.
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> err) : storage_(std::in_place_index<1>, std::move(err.error)) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(checked_value()); }
  const T& value() const& { return std::get<0>(checked_value()); }
  // Moves the value out; the Result still reports has_value() afterwards, holding a moved-from T.
  T value() && { return std::move(std::get<0>(checked_value())); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the value and leaves the Result as it was; `fallback` is evaluated by the caller even
  // when it goes unused.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & { return std::get<1>(checked_error()); }
  const E& error() const& { return std::get<1>(checked_error()); }
  E error() && { return std::move(std::get<1>(checked_error())); }

 private:
  std::variant<T, E>& checked_value() {
    BR_ASSERT(storage_.index() == 0, "Result held an error where a value was expected.");
    return storage_;
  }
  const std::variant<T, E>& checked_value() const {
    BR_ASSERT(storage_.index() == 0, "Result held an error where a value was expected.");
    return storage_;
  }
  std::variant<T, E>& checked_error() {
    BR_ASSERT(storage_.index() == 1, "Result held a value where an error was expected.");
    return storage_;
  }
  const std::variant<T, E>& checked_error() const {
    BR_ASSERT(storage_.index() == 1, "Result held a value where an error was expected.");
    return storage_;
  }

  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the monostate at index 0, the variant's default, so `return {};` means no error.
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> err) : error_(std::in_place_index<1>, std::move(err.error)) {}

  bool has_value() const { return error_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  void value() const { BR_ASSERT(has_value(), "Result held an error where a value was expected."); }

  E& error() & { return std::get<1>(checked_error()); }
  const E& error() const& { return std::get<1>(const_cast<Result*>(this)->checked_error()); }
  E error() && { return std::move(std::get<1>(checked_error())); }

 private:
  std::variant<std::monostate, E>& checked_error() {
    BR_ASSERT(error_.index() == 1, "Result held a value where an error was expected.");
    return error_;
  }
  std::variant<std::monostate, E> error_;
};

}  // namespace base

// Evaluates a Result expression; on error returns the error from the enclosing function (which must return a
// Result whose error type the error converts to), else yields the value.
#define BR_TRY(...)                                                                \
  ({                                                                               \
    auto&& br_try_result_ = (__VA_ARGS__);                                         \
    if (!br_try_result_) return ::base::Err(std::move(br_try_result_).error());    \
    std::move(br_try_result_).value();                                             \
  })
