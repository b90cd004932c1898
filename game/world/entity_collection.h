#pragma once
// Values keyed by an entity's index: a slot vector and an occupancy bit vector (bit i set: slot i holds a value).
// The networking layer keeps per-entity replication state in these. Peer-supplied indices are bounded below 2^20
// by the codec, so a larger index here is a broken invariant, never gigabytes of slots.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "ecs/entity.h"

namespace game::world {

inline constexpr const char* kEntityMissing = "Map did not contain entity.";
inline constexpr const char* kEntityIndexTooLarge = "Entity index is beyond the range of an entity collection.";

template <class T>
class EntityCollection {
 public:
  static constexpr std::uint32_t kIndexLimit = 1u << 20;  // exclusive

  EntityCollection() = default;
  EntityCollection(EntityCollection&&) noexcept = default;
  EntityCollection& operator=(EntityCollection&& other) noexcept {
    clear();
    slots_ = std::move(other.slots_);
    bits_ = std::move(other.bits_);
    return *this;
  }
  ~EntityCollection() { clear(); }
  void swap(EntityCollection& other) noexcept {
    slots_.swap(other.slots_);
    bits_.swap(other.bits_);
  }

  // The previous value when the slot was occupied (replaced in place), else nothing.
  std::optional<T> insert(std::uint32_t index, T value) {
    BR_ASSERT(index < kIndexLimit, kEntityIndexTooLarge);
    const std::size_t word = index / 64;
    if (word >= bits_.size()) bits_.resize(word + 1, 0);
    bits_[word] |= std::uint64_t{1} << (index % 64);
    if (slots_.size() < bits_.size() * 64) slots_.resize(bits_.size() * 64);
    std::optional<T> previous = std::move(slots_[index]);
    slots_[index].emplace(std::move(value));
    return previous;
  }
  std::optional<T> insert(ecs::Entity entity, T value) { return insert(entity.index, std::move(value)); }

  bool contains(std::uint32_t index) const {
    const std::size_t word = index / 64;
    return word < bits_.size() && ((bits_[word] >> (index % 64)) & 1) != 0;
  }
  bool contains(ecs::Entity entity) const { return contains(entity.index); }

  // Stops with "Map did not contain entity." when the slot is empty.
  T& operator[](std::uint32_t index) { return slot(index); }
  const T& operator[](std::uint32_t index) const { return const_cast<EntityCollection*>(this)->slot(index); }
  T& operator[](ecs::Entity entity) { return slot(entity.index); }
  const T& operator[](ecs::Entity entity) const { return (*this)[entity.index]; }

  std::optional<T> remove(std::uint32_t index) {
    if (!contains(index)) return std::nullopt;
    bits_[index / 64] &= ~(std::uint64_t{1} << (index % 64));
    std::optional<T> value = std::move(slots_[index]);
    slots_[index].reset();
    return value;
  }

  std::size_t size() const {
    std::size_t count = 0;
    for (std::uint64_t word : bits_) count += static_cast<std::size_t>(__builtin_popcountll(word));
    return count;
  }

  // Visits (index, value) of every occupied slot in ascending index order. The callback must not insert or remove.
  template <class F>
  void for_each(F&& callback) const {
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      for (std::uint64_t bits = bits_[word]; bits != 0; bits &= bits - 1) {
        const std::size_t index = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        callback(static_cast<std::uint32_t>(index), *slots_[index]);
      }
    }
  }

  // Drops every value but keeps both vectors' storage, for collections emptied and refilled over and over.
  void clear_values() {
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      for (std::uint64_t bits = bits_[word]; bits != 0; bits &= bits - 1)
        slots_[word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))].reset();
      bits_[word] = 0;
    }
  }

  // Drops every value, visiting set bits in ascending order, then frees both vectors.
  void clear() {
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      for (std::uint64_t bits = bits_[word]; bits != 0; bits &= bits - 1) {
        const std::size_t index = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        BR_ASSERT(index < slots_.size(), "index out of bounds");
        slots_[index].reset();
      }
    }
    std::vector<std::optional<T>>().swap(slots_);
    std::vector<std::uint64_t>().swap(bits_);
  }

 private:
  T& slot(std::uint32_t index) {
    if (!contains(index)) base::fatal(kEntityMissing);
    return *slots_[index];
  }

  std::vector<std::optional<T>> slots_;
  std::vector<std::uint64_t> bits_;
};

}  // namespace game::world
