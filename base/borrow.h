#pragma once
// Run-time borrow checking for values shared between threads: a BorrowFlag counts the borrows of one value, and the
// guards Ref (shared) and RefMut (exclusive) give theirs back when they end. Taking a borrow that conflicts with
// those held stops the program: such a conflict is a fault of the caller, never of outside input.
//
//   base::BorrowFlag flag;
//   flag.acquire_shared();                               // stops if an exclusive borrow is held
//   base::Ref<Grid> grid = base::Ref<Grid>::adopt(value, flag);
//   ...                                                  // the borrow ends with the guard

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/fatal.h"

namespace base {

inline constexpr const char* kMutableBorrowConflict =
    "Attempted to mutably borrow cell while other borrows already existed.";
inline constexpr const char* kSharedBorrowConflict =
    "Attempted to immutably borrow cell while it was mutably borrowed.";

// The borrow state of one value: how many shared borrows are held, or that the one exclusive borrow is.
class BorrowFlag {
 public:
  // More shared borrows than this at once are refused like a conflict: the count must never reach the exclusive mark.
  static constexpr std::int32_t max_shared = 0xFFFE;

  BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  void acquire_shared() {
    const std::int32_t before = count_.fetch_add(1, std::memory_order_acquire);
    if (before < 0 || before >= max_shared) [[unlikely]] fatal(kSharedBorrowConflict);
  }
  void acquire_exclusive() {
    if (!try_acquire_exclusive()) [[unlikely]] fatal(kMutableBorrowConflict);
  }
  // False (and nothing taken) while any borrow is held.
  bool try_acquire_exclusive() {
    std::int32_t expected = 0;
    return count_.compare_exchange_strong(expected, exclusive, std::memory_order_acquire);
  }
  void release_shared() { count_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { count_.store(0, std::memory_order_release); }

  bool borrowed() const { return count_.load(std::memory_order_acquire) != 0; }

 private:
  static constexpr std::int32_t exclusive = -1;
  std::atomic<std::int32_t> count_{0};
};

// A shared borrow of a value: many may coexist, none alongside an exclusive one.
template <class T>
class Ref {
 public:
  // Takes over a shared borrow already acquired on `flag`.
  static Ref adopt(const T* value, BorrowFlag& flag) { return Ref(value, &flag); }

  Ref(Ref&& other) noexcept : value_(other.value_), flag_(std::exchange(other.flag_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T& get() const { return *value_; }

 private:
  Ref(const T* value, BorrowFlag* flag) : value_(value), flag_(flag) {}
  void reset() {
    if (flag_ != nullptr) std::exchange(flag_, nullptr)->release_shared();
  }
  const T* value_;
  BorrowFlag* flag_;
};

// The one exclusive borrow of a value.
template <class T>
class RefMut {
 public:
  // Takes over the exclusive borrow already acquired on `flag`.
  static RefMut adopt(T* value, BorrowFlag& flag) { return RefMut(value, &flag); }

  RefMut(RefMut&& other) noexcept : value_(other.value_), flag_(std::exchange(other.flag_, nullptr)) {}
  RefMut& operator=(RefMut&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  RefMut(const RefMut&) = delete;
  RefMut& operator=(const RefMut&) = delete;
  ~RefMut() { reset(); }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T& get() const { return *value_; }

 private:
  RefMut(T* value, BorrowFlag* flag) : value_(value), flag_(flag) {}
  void reset() {
    if (flag_ != nullptr) std::exchange(flag_, nullptr)->release_exclusive();
  }
  T* value_;
  BorrowFlag* flag_;
};

}  // namespace base
