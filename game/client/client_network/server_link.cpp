/*
 * Reads the local player's state, sends the player's actions to the server and raises them again
 * locally, and counts terrain edits until they are acknowledged. A place or destroy event reaches
 * both a send method and a counting method. The count then sets the hold flag on the chunk
 * receiver.
 */
#include "game/client/client_network/server_link.h"

#include <limits>

#include "game/chunk/terrain/terrain_manager.h"
#include "game/entity/player.h"

namespace client_network {

using client::state::GameContext;
using game::world::EntityWorld;
using game::world::Transform;
using game::world::Velocity;

std::string_view display(LocalPlayerFault fault) {
  switch (fault) {
    case LocalPlayerFault::missing_player:
      return kCouldNotFindPlayer;
    case LocalPlayerFault::missing_components:
      return kPlayerWithoutComponents;
  }
  return kCouldNotFindPlayer;
}

// Membership is checked before the components, so a despawned player and a stripped one give
// different faults.
base::Result<UpdatePlayer, LocalPlayerFault> ServerLink::local_player_update() const {
  const ecs::Entity player = deps_.get<GameContext>()->player();
  const auto entity_world = deps_.get<EntityWorld>();
  const ecs::World& world = entity_world->world();
  if (!world.contains(player)) return base::Err(LocalPlayerFault::missing_player);
  const Transform* transform = world.get<Transform>(player);
  const Velocity* velocity = world.get<Velocity>(player);
  if (transform == nullptr || velocity == nullptr) return base::Err(LocalPlayerFault::missing_components);
  // Copies both components, so later changes in the world don't reach the update.
  return UpdatePlayer{*transform, *velocity};
}

// ---- sends and player actions ----

void ServerLink::send_jump(const entity::player::notify::PlayerJump& jump) const {
  send(jump);
  context_.raise(entity::player::notify::JumpPlayer{deps_.get<GameContext>()->player()});
}

void ServerLink::send_place(const entity::player::notify::PlayerPlaceVolume& place) const {
  send(place);
  context_.raise(chunk::notify::PlaceTerrainVolume{deps_.get<GameContext>()->player(), place.corner, place.material});
}

void ServerLink::send_destroy(const entity::player::notify::PlayerDestroyVolume& destroy) const {
  send(destroy);
  context_.raise(chunk::notify::DestroyTerrainVolume{deps_.get<GameContext>()->player(), destroy.corner});
}

// ---- edit counting ----

void ServerLink::count_edit() {
  // Stays at the int32 maximum, since signed overflow is undefined.
  if (unacknowledged_edits_ < std::numeric_limits<std::int32_t>::max()) ++unacknowledged_edits_;
  update_hold();
}

void ServerLink::count_acknowledgement(const entity::player::on::PlayerAttemptEditTerrain&) {
  // A surplus acknowledgement is ignored: a count of -1 would be nonzero and switch the hold on.
  if (unacknowledged_edits_ > 0) --unacknowledged_edits_;
  update_hold();
}

void ServerLink::update_hold() const {
  // Three edits and two acknowledgements leave 1, so the hold stays; the third releases it.
  deps_.get<network::chunk::ClientChunkReceiver>()->hold_chunk_updates.store(unacknowledged_edits_ != 0);
}

}  // namespace client_network
