#include "game/client/client_network/game_joiner.h"

#include "base/log.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/world/components.h"

namespace client_network {

using client::state::RequestClientState;

void GameJoiner::on_server_connected(const ServerConnected& connected) {
  // Replacing a held handle lets it go; the pool then closes that peer.
  server_ = connected.server.take(kConnectionAlreadyTaken);
}

void GameJoiner::on_player_entered(const framework::FromPeer<entity::player::on::PlayerEntered>& entered) {
  if (!server_ || entered.sender != server_.id()) return;
  const ecs::Entity player = entered.message->entity;
  deps_.get_mut<client::state::GameContext>()->set_player(player);
  framework::PeerHandle server = std::move(server_);
  deps_.get_mut<ServerLink>()->connect(std::move(server));
  {
    auto entity_world = deps_.get_mut<game::world::EntityWorld>();
    game::world::Transform transform;
    transform.position = kJoinPosition;
    entity_world->world_mut().spawn_at(player, transform, game::world::Velocity{}, game::world::Player{});
  }
  context_.raise(framework::EventBatch(RequestClientState{client::state::kInGameState}));
  context_.raise(framework::UninstallSystem::of<GameJoiner>());
}

void GameJoiner::on_peer_disconnected(const framework::PeerDisconnected& disconnected) {
  if (!server_ || disconnected.peer != server_.id()) return;
  const std::string& reason = framework::display(disconnected.error);
  logging::error(kLogTarget, "{}{}", kServerDisconnected, reason);
  context_.raise(RequestClientState{client::state::kMainMenuState});
  // The menu leaves its loading state only for an error line; without the joiner gone, "Play" could not install a
  // new one.
  context_.raise(main_menu::ShowMenuError{reason});
  server_.release();
  context_.raise(framework::UninstallSystem::of<GameJoiner>());
}

}  // namespace client_network
