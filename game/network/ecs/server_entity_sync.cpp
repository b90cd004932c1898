/*
 * Replicates entities by comparing two tracking stores. Each sync run swaps the stores, rebuilds
 * the current one from the world through the tracked synchronisers, raises whole records for the
 * entities marked modified and, once the interval has ended, raises the versioned full list. The
 * current store outlives the run, because refresh requests read entity versions from it between
 * runs.
 */
#include "game/network/ecs/server_entity_sync.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace network::ecs {

ServerEntitySync::ServerEntitySync(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)),
      deps_(deps),
      synchronizers_(clone_synchronizer_lists(deps_.get<ComponentSyncRegistry>()->lists())),
      next_full_sync_(deps_.get<timing::TickTimer>()->last()) {}

void ServerEntitySync::on_sync_entities(const SyncEntities&) {
  // The latest store becomes the baseline. The one swapped in was cleared when the last run ended,
  // so detection fills an empty store.
  current_store_.swap(previous_store_);
  std::uint64_t tick = 0;
  timing::Instant tick_instant;
  {
    auto timer = deps_.get<timing::TickTimer>();
    tick = timer->tick_count();
    tick_instant = timer->last();
  }
  auto entity_world = deps_.get<game::world::EntityWorld>();
  const ::ecs::World& world = entity_world->world();

  detect_changes(synchronizers_, tick, previous_store_, world, current_store_);
  // Before the full pass, so players hold the refreshed versions when the same tick's deltas arrive.
  refresh_modified(world);
  if (next_full_sync_ < tick_instant) {
    // The new deadline counts from this tick and not from the old deadline, so a long stall is
    // followed by one full pass instead of a burst of them.
    next_full_sync_ = tick_instant + full_sync_interval_;
    full_pass(tick, world);
  }
  previous_store_.clear();
}

void ServerEntitySync::refresh_modified(const ::ecs::World& world) {
  std::vector<EntityRecord> records;
  current_store_.for_each<const EntityState&, const ModifiedEntity&>(
      [&](::ecs::Entity entity, const EntityState& state, const ModifiedEntity&) {
        EntityRecord& record = records.emplace_back();
        record.entity = entity;
        record.version = state.version;
        record.kind = RecordKind::Full;
        write_all_components(synchronizers_, record, world);
      });
  // With nothing modified no event is raised, unlike a refresh request, which is answered even
  // with an empty list.
  if (records.empty()) return;
  context_.raise(on::RefreshEntities{RecordList::shared(std::move(records))});
}

void ServerEntitySync::full_pass(std::uint64_t tick, const ::ecs::World& world) {
  full_records_.reset(world.size());
  // The visit has to go in ascending entity index, because push asserts that order.
  world.for_each_entity([&](::ecs::Entity entity) {
    // A missing state means the entity has no tracked component. Its delta components are then all
    // it has, so the record counts as Full and takes the current tick as its version.
    if (const EntityState* state = current_store_.get<EntityState>(entity)) {
      full_records_.push(entity, state->version, RecordKind::Delta);
    } else {
      full_records_.push(entity, tick, RecordKind::Full);
    }
  });
  // Delta synchronisers come first in the wire order, so a position in this list is already the
  // wire index.
  std::uint32_t index = 0;
  for (const auto& synchronizer : synchronizers_.delta_synchronizers)
    synchronizer->write_all(index++, full_records_, world);
  context_.raise(on::SynchronizeEntities{RecordList::shared(full_records_.take()), tick});
}

void ServerEntitySync::on_synchronizers_changed(const SynchronizersChanged&) {
  synchronizers_ = clone_synchronizer_lists(deps_.get<ComponentSyncRegistry>()->lists());
  // Without these copies the next run has no baseline, and every entity with a tracked component
  // counts as changed.
  current_store_.clear();
}

void ServerEntitySync::on_refresh_requested(const EntityRefreshRequested& request) {
  const std::uint64_t tick = deps_.get<timing::TickTimer>()->tick_count();
  auto entity_world = deps_.get<game::world::EntityWorld>();
  const ::ecs::World& world = entity_world->world();

  std::vector<EntityRecord> records;
  // The cap counts names as they arrive, before dead and repeated ones are dropped, so those use
  // it up too.
  const std::size_t count = std::min(request.entities.size(), kRefreshRequestCap);
  for (std::size_t i = 0; i < count; ++i) {
    const ::ecs::Entity entity = request.entities[i];
    if (!world.contains(entity)) continue;  // despawned, or a stale generation of a reused index
    EntityRecord& record = records.emplace_back();
    record.entity = entity;
    // The state dates from the latest run. An entity spawned since then has none yet, even with
    // tracked components, and takes the current tick.
    const EntityState* state = current_store_.get<EntityState>(entity);
    record.version = state != nullptr ? state->version : tick;
    record.kind = RecordKind::Full;
    write_all_components(synchronizers_, record, world);
  }
  // One record per entity: alive entities with one index are the same entity.
  std::stable_sort(records.begin(), records.end(),
                   [](const EntityRecord& a, const EntityRecord& b) { return a.entity.index < b.entity.index; });
  // unique only drops neighbours, which is why the sort by index has to come first.
  records.erase(std::unique(records.begin(), records.end(),
                            [](const EntityRecord& a, const EntityRecord& b) { return a.entity == b.entity; }),
                records.end());
  context_.raise(TargetedRefreshEntities{request.player, on::RefreshEntities{RecordList::shared(std::move(records))}});
}

}  // namespace network::ecs
