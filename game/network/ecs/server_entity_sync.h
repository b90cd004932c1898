#pragma once
// The server's entity replication. On every SyncEntities (once per tick, after the chunk synchronisation) it finds
// the entities whose tracked components changed and sends their whole records to every player in one
// RefreshEntities; every ENTITY_SYNC_INTERVAL (a full pass once the interval's end is strictly before the tick's
// instant: with 25 ms ticks every third tick) it sends one SynchronizeEntities with a record of every entity of the
// world carrying only the delta components, versioned, and the tick count as the watermark. A player's refresh
// request is answered with whole records of the named entities that are alive, once each, to that player alone.

#include <cstdint>

#include "framework/context.h"
#include "game/network/ecs/change_detection.h"
#include "game/network/ecs/component_sync_registry.h"
#include "game/network/ecs/server_events.h"
#include "game/timing/tick_timer.h"
#include "game/world/entity_world.h"

namespace network::ecs {

inline constexpr timing::Duration kEntitySyncInterval{0, 50'000'000};

class ServerEntitySync {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<timing::TickTimer>,
                                               framework::Shared<game::world::EntityWorld>,
                                               framework::Shared<ComponentSyncRegistry>>;
  static constexpr auto handlers() {
    return framework::handlers(&ServerEntitySync::on_sync_entities, &ServerEntitySync::on_synchronizers_changed,
                               &ServerEntitySync::on_refresh_requested);
  }

  ServerEntitySync(framework::ContextHandle context, Dependencies deps);

  void on_sync_entities(const SyncEntities&);
  void on_synchronizers_changed(const SynchronizersChanged&);
  void on_refresh_requested(const EntityRefreshRequested& request);

  // The tracking store of the latest run (tests and diagnostics).
  const TrackingStore& current_store() const { return current_store_; }
  timing::Instant next_full_sync() const { return next_full_sync_; }

 private:
  void refresh_modified(const ::ecs::World& world);
  void full_pass(std::uint64_t tick, const ::ecs::World& world);

  framework::ContextHandle context_;
  Dependencies deps_;
  TrackingStore current_store_;
  TrackingStore previous_store_;
  SynchronizerLists synchronizers_;
  timing::Instant next_full_sync_;
  timing::Duration full_sync_interval_ = kEntitySyncInterval;
  RecordCollection full_records_;  // reused by every full pass
};

}  // namespace network::ecs
