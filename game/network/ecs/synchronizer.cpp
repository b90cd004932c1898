/*
 * Writes components into entity records and back, and finds changed ones by value. Two class
 * templates tie a component type to its wire form: the delta kind can write its component for all
 * entities in one sweep, the tracked kind compares the world with the copies of the previous
 * store. The list functions hand out wire indices by position, so writing, lookup and applying
 * agree only while both sides build the lists in the same order.
 */
#include "game/network/ecs/synchronizer.h"

#include <array>
#include <cstring>
#include <utility>

#include "game/network/ecs/wire_forms.h"

namespace network::ecs {

namespace {

using game::world::Collider;
using game::world::InanimateObject;
using game::world::Player;
using game::world::Skybox;
using game::world::SkyboxClouds;
using game::world::SkyboxFog;
using game::world::Snowstorm;
using game::world::Transform;
using game::world::Velocity;
using game::voxel::VoxelVolume;

// Encodes into a stack array of the form's fixed size, then appends it behind its header. A form
// of size zero, such as Player's, gives a record that is a header alone.
template <class C>
void append_record(std::uint32_t index, const C& component, EntityRecord::Bytes& bytes) {
  std::array<std::uint8_t, wire::Form<C>::kSize> payload;
  wire::Form<C>::write(component, payload.data());
  append_component(bytes, static_cast<std::uint16_t>(index), payload);
}

// Base is the delta or the tracked interface, so both kinds share the code that writes and applies
// a single component and add only their own functions.
template <class C, class Base>
class TypedSynchronizer : public Base {
 public:
  void write_component(std::uint32_t index, EntityRecord& record, const ::ecs::World& world) const override {
    if (const C* component = world.get<C>(record.entity)) append_record(index, *component, record.bytes);
  }

  bool apply_component(Entity entity, std::span<const std::uint8_t> bytes, ::ecs::World& world) const override {
    // Decoding is complete before the world is touched, so bad bytes leave the component the
    // entity already has as it was.
    std::optional<C> value = wire::Form<C>::read(bytes);
    if (!value) return false;
    world.insert(entity, std::move(*value));  // nothing happens to an entity that is not alive
    return true;
  }

  std::string_view component_name() const override { return name_; }

  explicit TypedSynchronizer(std::string_view name) : name_(name) {}

 protected:
  // Only a view: the text has to outlive this object and its clones, which copy the view.
  // build_synchronizer_lists passes string literals.
  std::string_view name_;
};

template <class C>
class Delta final : public TypedSynchronizer<C, DeltaSynchronizer> {
 public:
  using TypedSynchronizer<C, DeltaSynchronizer>::TypedSynchronizer;

  std::unique_ptr<DeltaSynchronizer> clone_boxed() const override { return std::make_unique<Delta>(*this); }

  void write_all(std::uint32_t index, RecordCollection& records, const ::ecs::World& world) const override {
    // Walks the entities that have the component instead of looking it up for each record. When
    // the synchronisers run one after another in list order, the components inside each record end
    // up in ascending wire index.
    world.for_each<const C&>([&](::ecs::Entity entity, const C& component) {
      append_record(index, component, records[entity.index].bytes);
    });
  }
};

template <class C>
class Tracked final : public TypedSynchronizer<C, TrackedSynchronizer> {
 public:
  using TypedSynchronizer<C, TrackedSynchronizer>::TypedSynchronizer;

  std::unique_ptr<TrackedSynchronizer> clone_boxed() const override { return std::make_unique<Tracked>(*this); }

  void detect_changes(std::uint64_t tick, const TrackingStore& previous, const ::ecs::World& world,
                      TrackingStore& current) const override {
    world.for_each<const C&>([&](::ecs::Entity entity, const C& component) {
      // No earlier copy counts as a difference, which covers a new entity as well as a component
      // just added to a known one.
      const C* before = previous.has<EntityState>(entity) ? previous.get<C>(entity) : nullptr;
      const bool differs = before == nullptr || !wire::Form<C>::equal(*before, component);
      EntityState* state = current.get<EntityState>(entity);
      if (state == nullptr) {
        // First tracked component of this entity in the run, entered together with its state. Whether the entity
        // is modified is settled once every synchroniser has run: the marker is added then, to the few that are.
        current.spawn_at(entity, EntityState{tick, 1, differs}, C(component));
        return;
      }
      // The state is updated before the insert, so nothing depends on the pointer staying valid
      // when the store changes.
      ++state->component_count;
      // One difference is enough, and an equal component visited later must not reset it. With an
      // equal Player and a changed Skybox, the first enters the state with count 1 and false, and
      // the second makes it 2 and true.
      state->changed = state->changed || differs;
      current.insert(entity, C(component));
    });
  }
};

}  // namespace

void RecordCollection::reset(std::size_t capacity) {
  records_.clear();
  records_.reserve(capacity);
  // Positions have to go together with the records, or an old one would point at whichever record
  // takes that slot next.
  positions_.clear_values();
}

EntityRecord& RecordCollection::push(Entity entity, std::uint64_t version, RecordKind kind) {
  // The strict comparison also rules out a second record for the same index.
  BR_ASSERT(records_.empty() || records_.back().entity.index < entity.index, "Records must ascend by entity index.");
  // The size before the append is the slot of the new record: 0 for the first one.
  positions_.insert(entity.index, static_cast<std::uint32_t>(records_.size()));
  EntityRecord& record = records_.emplace_back();
  record.entity = entity;
  record.version = version;
  record.kind = kind;
  return record;
}

std::vector<EntityRecord> RecordCollection::take() {
  positions_.clear_values();
  // The storage leaves with the records, so the next reset has to reserve again.
  return std::exchange(records_, {});
}

const ComponentSynchronizer* SynchronizerLists::find(std::uint32_t wire_index) const {
  if (wire_index < delta_synchronizers.size()) return delta_synchronizers[wire_index].get();
  // This cannot wrap, since smaller indices returned above. With two delta synchronisers, index 4
  // becomes slot 2, Player, while index 10 becomes slot 8, one past the last, and gives null.
  const std::size_t tracked = wire_index - delta_synchronizers.size();
  return tracked < tracked_synchronizers.size() ? tracked_synchronizers[tracked].get() : nullptr;
}

SynchronizerLists build_synchronizer_lists() {
  SynchronizerLists lists;
  // The order here is the wire format. Moving or inserting an entry shifts the index of everything
  // after it, so both sides have to change together.
  lists.delta_synchronizers.push_back(std::make_unique<Delta<Transform>>("Transform"));
  lists.delta_synchronizers.push_back(std::make_unique<Delta<Velocity>>("Velocity"));
  auto& tracked = lists.tracked_synchronizers;
  tracked.push_back(std::make_unique<Tracked<Collider>>("Collider"));
  tracked.push_back(std::make_unique<Tracked<InanimateObject>>("InanimateObject"));
  tracked.push_back(std::make_unique<Tracked<Player>>("Player"));
  tracked.push_back(std::make_unique<Tracked<Skybox>>("Skybox"));
  tracked.push_back(std::make_unique<Tracked<SkyboxClouds>>("SkyboxClouds"));
  tracked.push_back(std::make_unique<Tracked<SkyboxFog>>("SkyboxFog"));
  tracked.push_back(std::make_unique<Tracked<Snowstorm>>("Snowstorm"));
  tracked.push_back(std::make_unique<Tracked<VoxelVolume>>("VoxelVolume"));
  return lists;
}

SynchronizerLists clone_synchronizer_lists(const SynchronizerLists& lists) {
  SynchronizerLists copy;
  copy.delta_synchronizers.reserve(lists.delta_synchronizers.size());
  copy.tracked_synchronizers.reserve(lists.tracked_synchronizers.size());
  // The boxes are unique pointers and cannot be copied, so each object clones itself and keeps its
  // concrete type.
  for (const auto& s : lists.delta_synchronizers) copy.delta_synchronizers.push_back(s->clone_boxed());
  for (const auto& s : lists.tracked_synchronizers) copy.tracked_synchronizers.push_back(s->clone_boxed());
  return copy;
}

void write_all_components(const SynchronizerLists& lists, EntityRecord& record, const ::ecs::World& world) {
  // One counter runs through both lists and advances for absent components too, so an entity with
  // only a Velocity still writes index 1.
  std::uint32_t index = 0;
  for (const auto& s : lists.delta_synchronizers) s->write_component(index++, record, world);
  for (const auto& s : lists.tracked_synchronizers) s->write_component(index++, record, world);
}

std::string_view display(RecordError error) {
  switch (error) {
    case RecordError::malformed:
      return kMalformedComponentRecord;
    case RecordError::unknown_component:
      return kUnknownComponent;
    case RecordError::undecodable:
      return kUndecodableComponent;
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn
  // about an enumerator the switch leaves out.
  return kMalformedComponentRecord;
}

base::Result<std::size_t, RecordError> apply_component_records(const SynchronizerLists& lists,
                                                               const EntityRecord& record, ::ecs::World& world) {
  const std::span<const std::uint8_t> bytes(record.bytes.data(), record.bytes.size());
  std::size_t offset = 0;
  std::size_t applied = 0;
  // Six bytes are a header: a 4-byte end offset and a 2-byte index. An accepted end never lies
  // past the bytes, so the subtraction cannot wrap. With 11 bytes and a first record ending at 6,
  // the 5 left over end the loop.
  while (bytes.size() - offset >= 6) {
    const auto next = component_at(bytes, offset);
    // An accepted end lies at or after its payload's start, so each round advances by at least 6
    // bytes and the loop ends.
    if (!next) return base::Err(RecordError::malformed);
    const auto& [component, end] = *next;
    const ComponentSynchronizer* synchronizer = lists.find(component.wire_index);
    if (synchronizer == nullptr) return base::Err(RecordError::unknown_component);
    // Components applied before an error stay in the world; the caller gets the error without
    // their count.
    if (!synchronizer->apply_component(record.entity, component.payload, world))
      return base::Err(RecordError::undecodable);
    ++applied;
    offset = end;
  }
  return applied;
}

}  // namespace network::ecs
