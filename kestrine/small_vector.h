/*
 * Stores elements in a buffer inside the object until they outgrow N, then in a malloc block whose
 * capacity doubles whenever it fills. A null heap_ marks the inline buffer as live, and element
 * access goes through data(), which tests it. Copying appends element by element through
 * push_back, while moving takes over the heap block or copies the inline bytes.
 */
#pragma once
// A vector of trivially copyable values that keeps its first N elements inline: the graph's edge and view lists are
// almost always that short, and a node should not cost an allocation per list.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrine::detail {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { steal(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      // Keeps the current storage, so a copy that fits the existing capacity allocates nothing.
      size_ = 0;
      assign(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      free_heap();
      steal(other);
    }
    return *this;
  }
  ~SmallVector() { free_heap(); }

  template <class It>
  SmallVector(It first, It last) {
    assign(first, last);
  }

  T* data() { return heap_ != nullptr ? heap_ : reinterpret_cast<T*>(inline_); }
  const T* data() const { return heap_ != nullptr ? heap_ : reinterpret_cast<const T*>(inline_); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  void clear() { size_ = 0; }
  void pop_back() { --size_; }

  void push_back(const T& value) {
    // With N = 4, the fifth push grows the capacity from 4 to 8. Growing relocates the elements,
    // so earlier pointers and iterators become invalid.
    if (size_ == capacity_) grow(capacity_ * 2);
    data()[size_++] = value;
  }
  template <class It>
  void insert_back(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  void erase(T* at) {
    // The ranges overlap, hence memmove. Erasing index 1 of five elements shifts 5 - 1 - 1 = 3
    // down; erasing the last shifts none.
    std::memmove(static_cast<void*>(at), at + 1, static_cast<std::size_t>(end() - at - 1) * sizeof(T));
    --size_;
  }

 private:
  template <class It>
  void assign(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  void grow(std::size_t capacity) {
    T* heap = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    if (heap == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(static_cast<void*>(heap), data(), size_ * sizeof(T));
    // Must follow the copy, which may read the old block, and precede the assignments below, since
    // it resets both fields.
    free_heap();
    heap_ = heap;
    capacity_ = capacity;
  }
  void free_heap() {
    if (heap_ != nullptr) std::free(heap_);
    heap_ = nullptr;
    capacity_ = N;
  }
  // Overwrites heap_ without freeing it, so the caller must own no block at this point. The source
  // is left empty, inline and reusable.
  void steal(SmallVector& other) {
    size_ = other.size_;
    if (other.heap_ != nullptr) {
      heap_ = std::exchange(other.heap_, nullptr);
      capacity_ = std::exchange(other.capacity_, N);
    } else {
      heap_ = nullptr;
      capacity_ = N;
      if (size_ != 0) std::memcpy(static_cast<void*>(inline_), other.inline_, size_ * sizeof(T));
    }
    other.size_ = 0;
  }

  T* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace kestrine::detail
