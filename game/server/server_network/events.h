#pragma once
// The server's local events on either side of the player routing: what a received player message becomes (naming
// the player by its entity), and what server systems raise to reach one player or all of them. Messages to all
// players (SynchronizeEntities, RefreshEntities, ChunksUpdated, SetProvokingRadius, RegionsDirty) are raised as the
// message types themselves; the world clock's WorldTimeChanged becomes SetTime to all.

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "ecs/entity.h"
#include "game/network/codec/messages.h"
#include "game/network/ecs/server_events.h"

namespace server_network {

// ---- from players ----
using network::ecs::EntityRefreshRequested;
struct ChunksRequested {
  ecs::Entity player;
  ::chunk::RegionSet chunks;
};
struct ApplyPlayerJump {
  ecs::Entity player;
};
struct RegionRequest {
  ecs::Entity player;
  ::chunk::RegionSet regions;
  std::uint8_t level = 0;
};

// ---- to one player ----
using network::ecs::TargetedRefreshEntities;
struct TargetedChunksResponse {
  ecs::Entity player;
  network::chunk::on::ChunksResponse message;
};
struct PlayerRegionsLoaded {
  std::vector<std::pair<::chunk::RegionKey, network::codec::CompressedBrickTree>> regions;
  ecs::Entity player;
};
struct TargetedSetProvokingRadius {
  ecs::Entity player;
  std::uint32_t radius = 0;
};

// ---- the tick's send step ----
struct SendUpdates {};
struct SyncChunks {};
using network::ecs::SyncEntities;

}  // namespace server_network
