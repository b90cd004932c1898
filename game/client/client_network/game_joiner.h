#pragma once
// Turns a connection into a running game. The main menu installs a GameJoiner for each start and hands it the
// server's peer with ServerConnected; when that server admits the player (PlayerEntered), the joiner records the
// player in GameContext, moves the connection into the server link, places the player's entity at exactly the
// handle the server sent, switches to the game and removes itself:
//
//   GameContext.player <- the handle; ServerLink.server <- the connection; EntityWorld: the player at
//   (2, 240, 2) voxels, standing still; EventBatch(RequestClientState 1); UninstallSystem GameJoiner
//
// The switch travels in a batch, so the game bundle holds the link and the world before the joiner goes (were the
// joiner removed first, the link and the world would go with it). A server lost before it admits the player sends
// the menu back with the reason on its error line and removes the joiner, so "Play" can start afresh.

#include <utility>

#include "framework/context.h"
#include "framework/event.h"
#include "framework/peer_pool.h"
#include "game/client/client_network/server_link.h"
#include "game/client/state/game_context.h"
#include "game/network/codec/messages.h"
#include "game/world/entity_world.h"

namespace client_network {

inline constexpr const char* kConnectionAlreadyTaken = "Server connection was already taken.";
// Voxel (2, 240, 2) in fixed point.
inline constexpr glm::ivec3 kJoinPosition{512, 61440, 512};

// The hand-over of the server's peer; one handler takes it, and an untaken handle is let go with the event.
struct ServerConnected {
  explicit ServerConnected(framework::PeerHandle server) : server(std::move(server)) {}
  framework::TakeOnce<framework::PeerHandle> server;
};

class GameJoiner {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<ServerLink>, framework::Mutable<game::world::EntityWorld>,
                              framework::Shared<framework::PeerPool>, framework::Mutable<client::state::GameContext>>;
  static constexpr auto handlers() {
    return framework::handlers(&GameJoiner::on_server_connected, &GameJoiner::on_peer_disconnected,
                               &GameJoiner::on_player_entered);
  }

  GameJoiner(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  const framework::PeerHandle& server() const { return server_; }

  void on_server_connected(const ServerConnected& connected);
  void on_peer_disconnected(const framework::PeerDisconnected& disconnected);
  void on_player_entered(const framework::FromPeer<entity::player::on::PlayerEntered>& entered);

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  framework::PeerHandle server_;
};

}  // namespace client_network
