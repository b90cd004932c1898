/*
 * Applies server messages to the client world and keeps known_ in step with what was spawned
 * there. A synchronise message first moves the held entries to previous_, then takes each one back
 * as its record comes by, so what is left over is what the message did not mention. A refresh
 * writes to known_ directly. Both decode components through apply, which uses this object's own
 * clone of the registry's lists, replaced when the lists change.
 */
#include "game/network/ecs/client_entity_sync.h"

#include <utility>

#include "base/log.h"

namespace network::ecs {

ClientEntitySync::ClientEntitySync(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)),
      deps_(deps),
      synchronizers_(clone_synchronizer_lists(deps_.get<ComponentSyncRegistry>()->lists())) {}

ClientEntitySync::~ClientEntitySync() {
  auto world = deps_.get_mut<game::world::EntityWorld>();
  despawn_known(world->world_mut());
}

void ClientEntitySync::despawn_known(::ecs::World& world) {
  // Goes by known_, so entities the client spawned for itself are left alone.
  known_.for_each([&](std::uint32_t, const SyncedEntity& synced) { world.despawn(synced.entity); });
  known_.clear_values();
}

bool ClientEntitySync::apply(const EntityRecord& record, ::ecs::World& world) const {
  auto applied = apply_component_records(synchronizers_, record, world);
  if (applied) return true;
  logging::warn(kLogTarget, "Entity record of {} from the server ignored from its first bad component on: {}",
                record.entity, display(applied.error()));
  return false;
}

void ClientEntitySync::on_synchronize_entities(const on::SynchronizeEntities& message) {
  // previous_ is empty between messages, so known_ starts this one empty.
  known_.swap(previous_);
  const std::uint64_t watermark = message.watermark;
  // v < W + 2 without forming W + 2: a watermark near 2^64 from the server must not wrap the bound to nothing.
  const auto worth_asking = [watermark](std::uint64_t version) {
    // With watermark 10, version 11 passes (11 - 10 = 1) and 12 does not. The subtraction is
    // reached only when version >= watermark, so it cannot wrap.
    return version < watermark || version - watermark < 2;
  };
  absl::InlinedVector<Entity, 4> refresh;
  bool intact = true;
  {
    auto entity_world = deps_.get_mut<game::world::EntityWorld>();
    ::ecs::World& world = entity_world->world_mut();
    for (const EntityRecord& record : message.records.records()) {
      const Entity entity = record.entity;
      // Looked up by index alone, so an entity held under another generation matches too. The
      // entry is taken out, so a second record for the same index finds nothing stored.
      std::optional<SyncedEntity> stored = previous_.remove(entity.index);
      if (record.kind == RecordKind::Full) {
        if (stored && record.version < stored->version) {
          // Back in known_, the entry also escapes the despawn step below, even if its version is
          // under the watermark.
          known_.insert(entity.index, *stored);
          continue;
        }
        // Recorded before its components are decoded, so an entity with a malformed record is
        // still tracked and can be despawned later.
        known_.insert(entity.index, SyncedEntity{entity, record.version});
        world.spawn_at(entity);
        intact = apply(record, world);
      } else if (stored) {
        // The held version stays as it is, even when the Delta is newer; only a Full record or a
        // refresh moves it on.
        known_.insert(entity.index, *stored);
        if (record.version == stored->version) {
          intact = apply(record, world);
        } else if (record.version > stored->version && worth_asking(record.version)) {
          refresh.push_back(entity);
        }
      } else if (worth_asking(record.version)) {
        refresh.push_back(entity);
      }
      if (!intact) break;
    }
    if (intact) {
      previous_.for_each([&](std::uint32_t index, const SyncedEntity& synced) {
        // With watermark 7, an unmentioned entity held at 3 goes and one held at 7 stays.
        if (synced.version < watermark) {
          world.despawn(synced.entity);
        } else {
          known_.insert(index, synced);
        }
      });
    } else {
      // The rest of the message is not applied: what it did not reach stays as it was.
      previous_.for_each([&](std::uint32_t index, const SyncedEntity& synced) { known_.insert(index, synced); });
    }
  }
  // Restores the empty previous_ that the swap at the next message relies on.
  previous_.clear_values();
  if (!intact || refresh.empty() || refresh_outstanding_) return;
  // A request beyond what the server answers at once would only be cut there; the rest is asked for next time.
  if (refresh.size() > kRefreshRequestCap) refresh.resize(kRefreshRequestCap);
  // Blocks further requests until on_refresh_entities clears it.
  refresh_outstanding_ = true;
  context_.raise(on::EntityRefreshNeeded{std::move(refresh)});
}

void ClientEntitySync::on_refresh_entities(const on::RefreshEntities& message) {
  {
    auto entity_world = deps_.get_mut<game::world::EntityWorld>();
    ::ecs::World& world = entity_world->world_mut();
    for (const EntityRecord& record : message.records.records()) {
      // No version check here, so a refresh replaces even a newer entity.
      world.spawn_at(record.entity);
      known_.insert(record.entity.index, SyncedEntity{record.entity, record.version});
      if (!apply(record, world)) break;
    }
  }
  // Reached after a malformed or empty refresh too; otherwise no later message could ask again.
  refresh_outstanding_ = false;
}

void ClientEntitySync::on_synchronizers_changed(const SynchronizersChanged&) {
  {
    auto entity_world = deps_.get_mut<game::world::EntityWorld>();
    despawn_known(entity_world->world_mut());
  }
  synchronizers_ = clone_synchronizer_lists(deps_.get<ComponentSyncRegistry>()->lists());
}

}  // namespace network::ecs
