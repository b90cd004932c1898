#pragma once
// Change detection of the tracked components. A tracking store is an entity world of its own that mirrors, under
// the same index and generation, every game entity that has at least one tracked component: an EntityState, a copy
// of each tracked component, and ModifiedEntity while the entity must be sent whole. Each run fills an empty
// current store from the game world and compares with the previous run's store:
//
//   - every tracked synchroniser, in list order, enters the entities that have its component, counts it and sets
//     `changed` when the previous store has no equal copy (a NaN never equals, -0 equals +0);
//   - then every entity is settled: unchanged with the previous run's count (exactly the same components, equal)
//     keeps the previous version and loses ModifiedEntity; anything else (new, changed, lost or gained a
//     component, in whatever list order) takes the run's tick as its version and stays modified.

#include <cstdint>

#include "game/network/ecs/synchronizer.h"

namespace network::ecs {

// Fills the empty `current` from `world` and settles it against `previous`.
void detect_changes(const SynchronizerLists& lists, std::uint64_t tick, const TrackingStore& previous,
                    const ::ecs::World& world, TrackingStore& current);

}  // namespace network::ecs
