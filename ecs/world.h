#pragma once
// The entity-component store: entities with any set of components, stored by archetype (one table per distinct set
// of component types, one column per type). Queries visit whole archetypes column by column, which is what the
// game's per-tick passes over every Transform or every Player do; moving an entity between archetypes when a
// component is added or removed is the price, paid rarely.
//
//   ecs::World world;
//   ecs::Entity e = world.spawn(Transform{}, Velocity{});      // a bundle
//   world.insert(e, Player{});                                 // add or replace one component
//   world.for_each<Transform&, const Velocity&, const Player*>(  // Player is optional: null when absent
//       [](ecs::Entity e, Transform& t, const Velocity& v, const Player* p) { ... });
//   world.despawn(e);                                          // false when e was not alive
//
// Query parameters: `C&` and `const C&` require the component; `C*` and `const C*` make it optional. The callback
// may take the entity first. Matched components may be changed while iterating; spawning, despawning, inserting or
// removing components meanwhile stops the program. A const World allows only const parameters.
//
// Handles from outside (the network) are safe: lookups are bounds-checked and stale generations find nothing.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/fatal.h"
#include "ecs/component.h"
#include "ecs/entity.h"

namespace ecs {

inline constexpr const char* kChangedWhileIterating = "Entity world was changed while it was being iterated.";

namespace detail {

// One component type's values in one archetype, indexed by row.
class Column {
 public:
  explicit Column(const ComponentInfo& info) : info_(&info) {}
  Column(Column&& other) noexcept
      : info_(other.info_), data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Column(const Column&) = delete;
  ~Column();

  const ComponentInfo& info() const { return *info_; }
  void* at(std::size_t row) const { return data_ + row * info_->size; }
  std::byte* data() const { return data_; }
  // Grows to hold at least `capacity` values, relocating the first `rows`.
  void reserve(std::size_t capacity, std::size_t rows);
  void relocate_from(std::size_t row, void* source) const;
  void destroy(std::size_t row) const;

 private:
  const ComponentInfo* info_;
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
};

using TypeSet = absl::InlinedVector<ComponentId, 8>;

struct Archetype {
  TypeSet types;                // sorted
  std::vector<Column> columns;  // parallel to `types`
  std::vector<Entity> entities;  // by row
  std::size_t capacity = 0;
  absl::flat_hash_map<ComponentId, std::uint32_t> with_edges;
  absl::flat_hash_map<ComponentId, std::uint32_t> without_edges;

  Archetype() = default;
  Archetype(Archetype&&) = default;
  ~Archetype();

  // The column of a component type, or -1.
  int column_of(ComponentId id) const {
    auto it = std::lower_bound(types.begin(), types.end(), id);
    return it != types.end() && *it == id ? static_cast<int>(it - types.begin()) : -1;
  }
  std::size_t rows() const { return entities.size(); }
  // Appends a row with uninitialised values.
  std::size_t push(Entity entity);
  // Removes a row whose values were already destroyed or moved away; returns the entity moved into it, if any.
  std::optional<Entity> swap_remove(std::size_t row);
  void destroy_row(std::size_t row);
  void clear();
};

template <class Q>
struct QueryParam;
template <class C>
struct QueryParam<C&> {
  using component = std::remove_const_t<C>;
  static constexpr bool optional = false;
  static constexpr bool writes = !std::is_const_v<C>;
  static C& fetch(std::byte* base, std::size_t row) { return reinterpret_cast<C*>(base)[row]; }
};
template <class C>
struct QueryParam<C*> {
  using component = std::remove_const_t<C>;
  static constexpr bool optional = true;
  static constexpr bool writes = !std::is_const_v<C>;
  static C* fetch(std::byte* base, std::size_t row) {
    return base == nullptr ? nullptr : reinterpret_cast<C*>(base) + row;
  }
};

template <class T, class... Ts>
constexpr std::size_t occurrences() {
  return (std::size_t{0} + ... + (std::is_same_v<T, Ts> ? 1 : 0));
}
template <class... T>
constexpr bool unique_pack() {
  return ((occurrences<T, T...>() == 1) && ...);
}

}  // namespace detail

class World {
 public:
  World();
  ~World();
  World(World&&) noexcept;
  World& operator=(World&&) noexcept;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  void swap(World& other) noexcept;

  // Live entities.
  std::size_t size() const { return live_; }
  bool contains(Entity entity) const { return find(entity) != nullptr; }

  template <class... C>
  Entity spawn(C&&... components) {
    static_assert(detail::unique_pack<std::remove_cvref_t<C>...>(),
                  "A bundle holds each component type once.");
    check_not_iterating();
    // Taken first: an argument may be a value in this world, which making room for the entity can move.
    std::tuple<std::remove_cvref_t<C>...> values(std::forward<C>(components)...);
    Entity entity = allocate();
    place(entity, std::move(values));
    return entity;
  }

  // Places an entity at exactly this index and generation, after despawning whatever occupied the index.
  template <class... C>
  Entity spawn_at(Entity entity, C&&... components) {
    static_assert(detail::unique_pack<std::remove_cvref_t<C>...>(),
                  "A bundle holds each component type once.");
    check_not_iterating();
    // Taken before the occupant goes: an argument may be one of its values, or one that its removal moves.
    std::tuple<std::remove_cvref_t<C>...> values(std::forward<C>(components)...);
    claim(entity);
    place(entity, std::move(values));
    return entity;
  }

  // Removes the entity with its components; false when it was not alive.
  bool despawn(Entity entity);

  // Despawns every entity; archetypes and their storage stay for reuse. Old handles become stale.
  void clear();

  template <class C>
  C* get(Entity entity) {
    return static_cast<C*>(get_raw(entity, component_id<C>()));
  }
  template <class C>
  const C* get(Entity entity) const {
    return static_cast<const C*>(get_raw(entity, component_id<C>()));
  }
  template <class C>
  bool has(Entity entity) const {
    return get_raw(entity, component_id<C>()) != nullptr;
  }

  // Adds the component, or replaces the entity's value of that type; false when the entity is not alive.
  template <class C>
  bool insert(Entity entity, C&& component) {
    using T = std::remove_cvref_t<C>;
    check_not_iterating();
    if (T* existing = get<T>(entity)) {
      *existing = std::forward<C>(component);
      return true;
    }
    // Taken first: `component` may be a value in this world, which moving the entity's row can relocate.
    T value(std::forward<C>(component));
    void* slot = add_component(entity, component_info<T>());
    if (slot == nullptr) return false;
    ::new (slot) T(std::move(value));
    return true;
  }

  // Removes the component and returns its value; nothing when the entity is not alive or lacks it.
  template <class C>
  std::optional<C> remove(Entity entity) {
    check_not_iterating();
    std::optional<C> value;
    remove_component(entity, component_id<C>(), [&](void* slot) { value.emplace(std::move(*static_cast<C*>(slot))); });
    return value;
  }

  template <class... Q, class F>
  void for_each(F&& callback) {
    for_each_impl<Q...>(std::forward<F>(callback));
  }
  template <class... Q, class F>
  void for_each(F&& callback) const {
    static_assert((!detail::QueryParam<Q>::writes && ...), "A const World can only be queried with const access.");
    const_cast<World*>(this)->for_each_impl<Q...>(std::forward<F>(callback));
  }
  // Entities that match the query.
  template <class... Q>
  std::size_t count() const {
    std::size_t total = 0;
    for (const auto& archetype : archetypes_)
      if (matches<Q...>(*archetype)) total += archetype->rows();
    return total;
  }

  // Every live entity, in index order.
  template <class F>
  void for_each_entity(F&& callback) const {
    for (std::uint32_t index = 0; index < locations_.size(); ++index)
      if (locations_[index].archetype != kDead) callback(Entity{index, locations_[index].generation});
  }

  std::size_t archetype_count() const { return archetypes_.size(); }

 private:
  static constexpr std::uint32_t kDead = 0xFFFFFFFFu;
  struct Location {
    std::uint32_t generation = 0;
    std::uint32_t archetype = kDead;
    std::uint32_t row = 0;
  };

  const Location* find(Entity entity) const {
    if (entity.index >= locations_.size()) return nullptr;
    const Location& location = locations_[entity.index];
    return location.archetype != kDead && location.generation == entity.generation ? &location : nullptr;
  }
  void* get_raw(Entity entity, ComponentId id) const;
  void check_not_iterating() const {
    BR_ASSERT(iterating_.load(std::memory_order_relaxed) == 0, kChangedWhileIterating);
  }

  Entity allocate();
  void claim(Entity entity);
  std::uint32_t archetype_for(const detail::TypeSet& types, const ComponentInfo* const* infos);
  std::uint32_t archetype_with(std::uint32_t from, const ComponentInfo& info);
  std::uint32_t archetype_without(std::uint32_t from, ComponentId id);
  // Moves the entity's row to another archetype, destroying the values of types the target lacks.
  void move_row(Location& location, std::uint32_t target);
  void* add_component(Entity entity, const ComponentInfo& info);
  template <class F>
  void remove_component(Entity entity, ComponentId id, F&& take) {
    Location* location = const_cast<Location*>(find(entity));
    if (location == nullptr) return;
    detail::Archetype& archetype = *archetypes_[location->archetype];
    int column = archetype.column_of(id);
    if (column < 0) return;
    take(archetype.columns[column].at(location->row));
    move_row(*location, archetype_without(location->archetype, id));
  }

  template <class... C>
  void place(Entity entity, std::tuple<C...>&& components) {
    // Each bundle type finds its archetype and columns once per world.
    static const char bundle_tag = 0;
    auto [cached, inserted] = bundles_.try_emplace(&bundle_tag);
    if (inserted) {
      const std::array<const ComponentInfo*, sizeof...(C)> infos{&component_info<C>()...};
      detail::TypeSet types;
      for (const ComponentInfo* info : infos) types.push_back(info->id);
      cached->second.archetype = archetype_for(types, infos.data());
      for (const ComponentInfo* info : infos)
        cached->second.columns.push_back(
            static_cast<std::uint32_t>(archetypes_[cached->second.archetype]->column_of(info->id)));
    }
    const Bundle& bundle = cached->second;
    detail::Archetype& archetype = *archetypes_[bundle.archetype];
    const std::size_t row = archetype.push(entity);
    std::apply(
        [&](C&... values) {
          std::size_t i = 0;
          ((::new (archetype.columns[bundle.columns[i++]].at(row)) C(std::move(values))), ...);
        },
        components);
    locations_[entity.index] = Location{entity.generation, bundle.archetype, static_cast<std::uint32_t>(row)};
    ++live_;
  }

  template <class... Q>
  static bool matches(const detail::Archetype& archetype) {
    return ((detail::QueryParam<Q>::optional ||
             archetype.column_of(component_id<typename detail::QueryParam<Q>::component>()) >= 0) &&
            ...);
  }

  template <class... Q, class F>
  void for_each_impl(F&& callback) {
    static_assert(detail::unique_pack<typename detail::QueryParam<Q>::component...>(),
                  "A query names each component type once.");
    const std::array<ComponentId, sizeof...(Q)> ids{component_id<typename detail::QueryParam<Q>::component>()...};
    iterating_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& archetype_pointer : archetypes_) {
      detail::Archetype& archetype = *archetype_pointer;
      if (archetype.rows() == 0) continue;
      std::array<std::byte*, sizeof...(Q)> bases{};
      bool matched = true;
      for (std::size_t i = 0; i < sizeof...(Q); ++i) {
        int column = archetype.column_of(ids[i]);
        bases[i] = column >= 0 ? archetype.columns[column].data() : nullptr;
      }
      std::size_t i = 0;
      ((matched = matched && (detail::QueryParam<Q>::optional || bases[i] != nullptr), ++i), ...);
      if (!matched) continue;
      visit<Q...>(archetype, bases, callback, std::index_sequence_for<Q...>{});
    }
    iterating_.fetch_sub(1, std::memory_order_relaxed);
  }

  template <class... Q, class F, std::size_t... I>
  static void visit(detail::Archetype& archetype, const std::array<std::byte*, sizeof...(Q)>& bases, F& callback,
                    std::index_sequence<I...>) {
    const std::size_t rows = archetype.rows();
    const Entity* entities = archetype.entities.data();
    for (std::size_t row = 0; row < rows; ++row) {
      if constexpr (std::is_invocable_v<F&, Entity, Q...>)
        callback(entities[row], detail::QueryParam<Q>::fetch(bases[I], row)...);
      else
        callback(detail::QueryParam<Q>::fetch(bases[I], row)...);
    }
  }

  std::vector<Location> locations_;
  std::vector<std::uint32_t> free_;  // may hold indices since claimed by spawn_at; those are skipped
  std::vector<std::unique_ptr<detail::Archetype>> archetypes_;
  absl::flat_hash_map<detail::TypeSet, std::uint32_t> archetype_index_;
  struct Bundle {
    std::uint32_t archetype = 0;
    absl::InlinedVector<std::uint32_t, 8> columns;  // in bundle order
  };
  absl::flat_hash_map<const void*, Bundle> bundles_;
  std::size_t live_ = 0;
  // Counted by const queries too, which several threads may run at once on a shared world.
  mutable std::atomic<int> iterating_{0};
};

}  // namespace ecs
