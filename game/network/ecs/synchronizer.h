#pragma once
// Component synchronisers: one small stateless object per replicated component type, which writes that component
// of an entity into an entity record and applies it from one. Two lists of fixed order, identical on both sides:
// the delta synchronisers (Transform, Velocity), carried by every record, and the tracked ones (Collider,
// InanimateObject, Player, Skybox, SkyboxClouds, SkyboxFog, Snowstorm, VoxelVolume), sent only when they change. A
// synchroniser's position across the two lists is its component's wire index in every component record.
//
//   SynchronizerLists lists = build_synchronizer_lists();
//   EntityRecord record{entity, {}, version, RecordKind::Full};
//   write_all_components(lists, record, world);                   // indices 0, 1, ..., in ascending order
//   auto applied = apply_component_records(lists, record, client);  // an error value for malformed bytes

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ecs/world.h"
#include "game/network/codec/entity_records.h"
#include "game/world/components.h"
#include "game/world/entity_collection.h"

namespace network::ecs {

inline constexpr const char* kLogTarget = "network::ecs";
inline constexpr const char* kUnknownComponent = "Could not get tracker for component.";
inline constexpr const char* kUndecodableComponent = "Could not deserialize entity data of given type.";
inline constexpr const char* kMalformedComponentRecord = "Component record does not fit inside its entity record.";
// The most entities one refresh request is answered for (and a client asks for at once): a peer naming more gets
// the first ones only, and asks again for the rest on a later pass.
inline constexpr std::size_t kRefreshRequestCap = 1024;

// The per-entity change state of a tracking store (see change_detection.h).
struct EntityState {
  std::uint64_t version = 0;            // tick of the run where the tracked components last changed
  std::uint16_t component_count = 0;    // tracked components recorded in the current run
  bool changed = false;                 // a tracked component was new or different in the current run
};
// Marks, in the current tracking store, the entities to be sent whole.
struct ModifiedEntity {};

using TrackingStore = ::ecs::World;

// The records of one full pass: built in place in ascending entity index (so the list is shared as it is) and
// found by entity index.
class RecordCollection {
 public:
  // Empties the collection, keeping its storage.
  void reset(std::size_t capacity);
  // A new record with no component bytes; indices must ascend.
  EntityRecord& push(Entity entity, std::uint64_t version, RecordKind kind);
  // Stops the program with "Map did not contain entity." when the entity has no record.
  EntityRecord& operator[](std::uint32_t index) { return records_[positions_[index]]; }
  std::vector<EntityRecord> take();
  std::size_t size() const { return records_.size(); }

 private:
  std::vector<EntityRecord> records_;
  game::world::EntityCollection<std::uint32_t> positions_;
};

class ComponentSynchronizer {
 public:
  virtual ~ComponentSynchronizer() = default;
  // Appends one component record with this wire index (its low 16 bits) when the record's entity is alive in
  // `world` and has the component; otherwise writes nothing.
  virtual void write_component(std::uint32_t index, EntityRecord& record, const ::ecs::World& world) const = 0;
  // Decodes `bytes` (extra bytes are ignored) and gives the entity the component, inserting or replacing it. False
  // when the bytes do not decode, whether or not the entity is alive; an entity that is not alive is left alone.
  virtual bool apply_component(Entity entity, std::span<const std::uint8_t> bytes, ::ecs::World& world) const = 0;
  virtual std::string_view component_name() const = 0;
};

class DeltaSynchronizer : public ComponentSynchronizer {
 public:
  virtual std::unique_ptr<DeltaSynchronizer> clone_boxed() const = 0;
  // Appends the component to the record of every entity of `world` that has it; `records` holds a record for every
  // such entity (a missing one stops the program with "Map did not contain entity.").
  virtual void write_all(std::uint32_t index, RecordCollection& records, const ::ecs::World& world) const = 0;
};

class TrackedSynchronizer : public ComponentSynchronizer {
 public:
  virtual std::unique_ptr<TrackedSynchronizer> clone_boxed() const = 0;
  // Enters every entity of `world` that has the component into `current` with a copy of it, counting it in its
  // EntityState and setting `changed` when `previous` has no equal copy (see change_detection.h).
  virtual void detect_changes(std::uint64_t tick, const TrackingStore& previous, const ::ecs::World& world,
                              TrackingStore& current) const = 0;
};

struct SynchronizerLists {
  std::vector<std::unique_ptr<DeltaSynchronizer>> delta_synchronizers;
  std::vector<std::unique_ptr<TrackedSynchronizer>> tracked_synchronizers;

  std::size_t size() const { return delta_synchronizers.size() + tracked_synchronizers.size(); }
  // The synchroniser a wire index names, or null when it names none.
  const ComponentSynchronizer* find(std::uint32_t wire_index) const;
};

// The two lists in their fixed order.
SynchronizerLists build_synchronizer_lists();
// Each element cloned into its own box, in the same order.
SynchronizerLists clone_synchronizer_lists(const SynchronizerLists& lists);

// Every component of the record's entity, delta then tracked, with ascending wire indices.
void write_all_components(const SynchronizerLists& lists, EntityRecord& record, const ::ecs::World& world);

enum class RecordError : std::uint8_t { malformed, unknown_component, undecodable };
std::string_view display(RecordError error);

// Applies the component records of one entity record in byte order. The first malformed one (an end offset before
// its payload or past the bytes, an index naming no synchroniser, a payload that does not decode) stops the walk:
// what follows is not applied. One to five trailing bytes are ignored. The value is the count of records applied.
base::Result<std::size_t, RecordError> apply_component_records(const SynchronizerLists& lists,
                                                               const EntityRecord& record, ::ecs::World& world);

}  // namespace network::ecs
