#pragma once
// The server-side events of entity replication. The server network raises SyncEntities in every tick's send step
// and EntityRefreshRequested for a player's refresh request; it sends TargetedRefreshEntities to that player alone.

#include <absl/container/inlined_vector.h>

#include "ecs/entity.h"
#include "game/network/codec/messages.h"

namespace network::ecs {

struct SyncEntities {};

struct EntityRefreshRequested {
  ::ecs::Entity player;
  absl::InlinedVector<::ecs::Entity, 4> entities;
};

struct TargetedRefreshEntities {
  ::ecs::Entity player;
  on::RefreshEntities message;
};

}  // namespace network::ecs
