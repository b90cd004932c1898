/*
 * Keeps entities in archetypes, one per set of component types, with a type-erased column per
 * component and a row per entity. A location per entity index records generation, archetype and
 * row; get_raw goes through it to reach a value, and adding a component moves the row to another
 * archetype. Removing a row fills the gap with the last one, so the code that removes it must then
 * correct the moved entity's location. An index marked kDead has no row, and a raised generation
 * makes old handles stale.
 */
#include "ecs/world.h"

#include <cstring>
#include <new>

namespace ecs {
namespace detail {

// Frees the memory only; the values must be gone by then, which Archetype's destructor sees to
// through clear().
Column::~Column() {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{info_->align});
}

// `rows` is the number of filled rows to carry over. Relocating also ends the old values, so the
// old block is freed without destroying anything.
void Column::reserve(std::size_t capacity, std::size_t rows) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::byte*>(::operator new(capacity * info_->size, std::align_val_t{info_->align}));
  if (data_ != nullptr) {
    if (info_->trivial) {
      if (rows > 0) std::memcpy(fresh, data_, rows * info_->size);
    } else {
      for (std::size_t row = 0; row < rows; ++row)
        info_->relocate(fresh + row * info_->size, data_ + row * info_->size);
    }
    ::operator delete(data_, std::align_val_t{info_->align});
  }
  data_ = fresh;
  capacity_ = capacity;
}

// The slot at `row` must hold no live value, as nothing is destroyed there; afterwards `source`
// counts as destroyed.
void Column::relocate_from(std::size_t row, void* source) const {
  if (info_->trivial)
    std::memcpy(at(row), source, info_->size);
  else
    info_->relocate(at(row), source);
}

void Column::destroy(std::size_t row) const {
  if (!info_->trivial) info_->destroy(at(row));
}

Archetype::~Archetype() { clear(); }

// The new row's slots are raw memory: the caller must fill each column before anything reads or
// destroys the row. Capacity goes 8, 16, 32 for all columns together.
std::size_t Archetype::push(Entity entity) {
  const std::size_t row = entities.size();
  if (row == capacity) {
    const std::size_t grown = capacity == 0 ? 8 : capacity * 2;
    for (Column& column : columns) column.reserve(grown, row);
    capacity = grown;
  }
  entities.push_back(entity);
  return row;
}

// The values at `row` must already be destroyed or moved out, and the archetype must not be empty.
// With five rows, removing row 1 relocates row 4 into it and returns that entity; removing row 4
// returns nullopt.
std::optional<Entity> Archetype::swap_remove(std::size_t row) {
  const std::size_t last = entities.size() - 1;
  std::optional<Entity> moved;
  if (row != last) {
    for (Column& column : columns) column.relocate_from(row, column.at(last));
    entities[row] = entities[last];
    moved = entities[row];
  }
  entities.pop_back();
  return moved;
}

void Archetype::destroy_row(std::size_t row) {
  for (Column& column : columns) column.destroy(row);
}

void Archetype::clear() {
  for (std::size_t row = 0; row < entities.size(); ++row) destroy_row(row);
  entities.clear();
}

}  // namespace detail

World::World() {
  // Archetype 0 holds entities without components.
  archetypes_.push_back(std::make_unique<detail::Archetype>());
  archetype_index_.emplace(detail::TypeSet{}, 0);
}

World::~World() = default;
// A moved-from world stays a valid, empty world.
World::World(World&& other) noexcept : World() { swap(other); }
World& World::operator=(World&& other) noexcept {
  World taken(std::move(other));
  swap(taken);
  return *this;
}

void World::swap(World& other) noexcept {
  std::swap(locations_, other.locations_);
  std::swap(free_, other.free_);
  std::swap(archetypes_, other.archetypes_);
  std::swap(archetype_index_, other.archetype_index_);
  std::swap(bundles_, other.bundles_);
  std::swap(live_, other.live_);
  const int iterating = iterating_.load(std::memory_order_relaxed);
  iterating_.store(other.iterating_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.iterating_.store(iterating, std::memory_order_relaxed);
}

void* World::get_raw(Entity entity, ComponentId id) const {
  const Location* location = find(entity);
  if (location == nullptr) return nullptr;
  const detail::Archetype& archetype = *archetypes_[location->archetype];
  int column = archetype.column_of(id);
  return column < 0 ? nullptr : archetype.columns[column].at(location->row);
}

// The entity has no row yet: its index stays kDead until the caller places it. Free-list entries
// can be out of date because claim() leaves indices in the list, so live ones are skipped.
Entity World::allocate() {
  while (!free_.empty()) {
    std::uint32_t index = free_.back();
    free_.pop_back();
    if (locations_[index].archetype == kDead) return Entity{index, locations_[index].generation};
  }
  BR_ASSERT(locations_.size() < kDead, "Entity index space was exhausted.");
  locations_.push_back(Location{1, kDead, 0});
  return Entity{static_cast<std::uint32_t>(locations_.size() - 1), 1};
}

// Readies a chosen index, despawning whatever lives there; the generation is not set to the
// entity's here. With 3 locations, claiming index 6 frees 3, 4 and 5 and grows the table to 7.
void World::claim(Entity entity) {
  BR_ASSERT(entity.index < kDead, "Entity index space was exhausted.");
  if (entity.index < locations_.size()) {
    const Location& occupant = locations_[entity.index];
    if (occupant.archetype != kDead) despawn(Entity{entity.index, occupant.generation});
  } else {
    // The indices skipped over become free.
    for (auto index = static_cast<std::uint32_t>(locations_.size()); index < entity.index; ++index)
      free_.push_back(index);
    locations_.resize(entity.index + 1, Location{1, kDead, 0});
  }
  // Claimed indices stay in the free list until popped; keep the list from growing without bound.
  if (free_.size() > 2 * locations_.size() + 64) {
    free_.clear();
    // Walks down so that the lowest free index ends at the back and is handed out first. The
    // claimed index is still kDead, so it has to be left out explicitly.
    for (auto index = static_cast<std::uint32_t>(locations_.size()); index-- > 0;)
      if (locations_[index].archetype == kDead && index != entity.index) free_.push_back(index);
  }
}

bool World::despawn(Entity entity) {
  check_not_iterating();
  const Location* found = find(entity);
  if (found == nullptr) return false;
  Location& location = locations_[entity.index];
  detail::Archetype& archetype = *archetypes_[location.archetype];
  archetype.destroy_row(location.row);
  if (std::optional<Entity> moved = archetype.swap_remove(location.row)) locations_[moved->index].row = location.row;
  location.archetype = kDead;
  // After 0xFFFFFFFF comes 1, skipping 0, the generation of a default-constructed Entity.
  location.generation = location.generation == 0xFFFFFFFFu ? 1 : location.generation + 1;
  free_.push_back(entity.index);
  --live_;
  return true;
}

void World::clear() {
  check_not_iterating();
  for (auto& archetype : archetypes_) archetype->clear();
  free_.clear();
  for (auto index = static_cast<std::uint32_t>(locations_.size()); index-- > 0;) {
    Location& location = locations_[index];
    // Only live indices need a new generation; despawn already raised it for those it freed.
    if (location.archetype != kDead) {
      location.archetype = kDead;
      location.generation = location.generation == 0xFFFFFFFFu ? 1 : location.generation + 1;
    }
    free_.push_back(index);
  }
  live_ = 0;
}

// `infos` runs parallel to `unsorted`. Sorting makes {3, 1} and {1, 3} the same key; `infos` keeps
// the old order, so each column's info is looked up by id.
std::uint32_t World::archetype_for(const detail::TypeSet& unsorted, const ComponentInfo* const* infos) {
  detail::TypeSet types = unsorted;
  std::sort(types.begin(), types.end());
  if (auto it = archetype_index_.find(types); it != archetype_index_.end()) return it->second;
  auto archetype = std::make_unique<detail::Archetype>();
  archetype->types = types;
  for (ComponentId id : types) {
    for (std::size_t i = 0; i < unsorted.size(); ++i)
      if (infos[i]->id == id) {
        archetype->columns.emplace_back(*infos[i]);
        break;
      }
  }
  auto index = static_cast<std::uint32_t>(archetypes_.size());
  archetypes_.push_back(std::move(archetype));
  archetype_index_.emplace(std::move(types), index);
  return index;
}

// The target is cached as an edge, so the next entity to take the same step skips building the
// set. `info` must not be in `from` already, or the set would list it twice.
std::uint32_t World::archetype_with(std::uint32_t from, const ComponentInfo& info) {
  if (auto it = archetypes_[from]->with_edges.find(info.id); it != archetypes_[from]->with_edges.end())
    return it->second;
  const detail::Archetype& source = *archetypes_[from];
  detail::TypeSet types = source.types;
  std::vector<const ComponentInfo*> infos;
  for (const detail::Column& column : source.columns) infos.push_back(&column.info());
  types.push_back(info.id);
  infos.push_back(&info);
  std::uint32_t target = archetype_for(types, infos.data());
  archetypes_[from]->with_edges.emplace(info.id, target);
  return target;
}

std::uint32_t World::archetype_without(std::uint32_t from, ComponentId id) {
  if (auto it = archetypes_[from]->without_edges.find(id); it != archetypes_[from]->without_edges.end())
    return it->second;
  const detail::Archetype& source = *archetypes_[from];
  detail::TypeSet types;
  std::vector<const ComponentInfo*> infos;
  for (const detail::Column& column : source.columns) {
    if (column.info().id == id) continue;
    types.push_back(column.info().id);
    infos.push_back(&column.info());
  }
  std::uint32_t target = archetype_for(types, infos.data());
  archetypes_[from]->without_edges.emplace(id, target);
  return target;
}

// Shared components are relocated and those the target lacks are destroyed, which leaves the
// source row raw as swap_remove requires. Columns found only in the target stay unfilled for the
// caller.
void World::move_row(Location& location, std::uint32_t target_index) {
  detail::Archetype& source = *archetypes_[location.archetype];
  detail::Archetype& target = *archetypes_[target_index];
  const std::size_t source_row = location.row;
  const Entity entity = source.entities[source_row];
  const std::size_t target_row = target.push(entity);
  for (detail::Column& column : source.columns) {
    int to = target.column_of(column.info().id);
    if (to >= 0)
      target.columns[to].relocate_from(target_row, column.at(source_row));
    else
      column.destroy(source_row);
  }
  if (std::optional<Entity> moved = source.swap_remove(source_row)) locations_[moved->index].row = source_row;
  location.archetype = target_index;
  location.row = static_cast<std::uint32_t>(target_row);
}

// Returns raw memory in which the caller must construct the value, or null for a stale entity.
void* World::add_component(Entity entity, const ComponentInfo& info) {
  const Location* found = find(entity);
  if (found == nullptr) return nullptr;
  Location& location = locations_[entity.index];
  move_row(location, archetype_with(location.archetype, info));
  detail::Archetype& archetype = *archetypes_[location.archetype];
  return archetype.columns[archetype.column_of(info.id)].at(location.row);
}

}  // namespace ecs
