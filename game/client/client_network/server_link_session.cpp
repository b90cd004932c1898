// The link's per-frame duties: the player's report to the server, the session step, the re-application of the
// local player's own state, and the end of the session.

#include "base/log.h"
#include "game/client/client_network/server_link.h"
#include "game/client/graphics/main_menu/menu_events.h"

namespace client_network {

using client::state::GameContext;
using game::world::EntityWorld;
using game::world::Transform;
using game::world::Velocity;

void ServerLink::send_player_update(const timing::FrameTick&) {
  if (!connected()) return;
  auto update = local_player_update();
  if (!update) return end_session(kLocalPlayerRemoved);
  // Every frame, also while the player stands still: the server takes the player's state from here alone.
  send(std::move(update).value());
}

void ServerLink::on_session_step(const client::state::SessionStep&) {
  if (!connected()) return;
  // Taken before anything of the step runs: the blend must not move the local player.
  auto snapshot = local_player_update();
  if (!snapshot) return end_session(kLocalPlayerRemoved);
  const ecs::Entity player = deps_.get<GameContext>()->player();
  context_.raise(framework::EventBatch(network::ecs::InterpolationFrame{}, std::move(snapshot).value(),
                                       network::chunk::SetProvokingEntity{player}, network::chunk::SyncChunks{}));
}

void ServerLink::apply_player_update(const UpdatePlayer& update) {
  const ecs::Entity player = deps_.get<GameContext>()->player();
  auto entity_world = deps_.get_mut<EntityWorld>();
  ecs::World& world = entity_world->world_mut();
  if (!world.contains(player)) {
    // While connected, only the server's records can have taken the player away.
    if (!server_) base::fatal(kCouldNotFindPlayer);
    return end_session(kLocalPlayerRemoved);
  }
  Transform* transform = world.get<Transform>(player);
  Velocity* velocity = world.get<Velocity>(player);
  if (transform == nullptr || velocity == nullptr) {
    // Only the server's records strip the client's own player; game input reads its Transform in the next frame,
    // so the session ends now, before that frame.
    if (server_) end_session(kLocalPlayerRemoved);
    return;
  }
  *transform = update.transform;
  *velocity = update.velocity;
}

void ServerLink::on_server_disconnected(const framework::PeerDisconnected& disconnected) {
  if (!server_ || disconnected.peer != server_.id()) return;
  end_session(framework::display(disconnected.error));
}

void ServerLink::end_session(std::string reason) {
  if (session_ended_) return;
  session_ended_ = true;
  logging::error(kLogTarget, "{}{}", kServerDisconnected, reason);
  // In a batch, so the menu is back before the error line is set.
  context_.raise(framework::EventBatch(client::state::RequestClientState{client::state::kMainMenuState}));
  context_.raise(main_menu::ShowMenuError{std::move(reason)});
}

}  // namespace client_network
