#pragma once
// The client's one link to the server of the game it plays. It holds the server's peer handle (from the game
// joiner) and:
//
// - relays: each message from the server (checked by sender: anything from another peer, or before a server is
//   known, is dropped without a trace) is raised again as a local event of the same type, sharing the received
//   value; an entity message becomes one batch of the message, EntitySnapshotReceived and the local player's
//   current UpdatePlayer, so whatever the snapshot does to the local player is undone right after it;
// - sends: the client's requests and the player's actions leave as SendToPeer to the server, and the actions are
//   applied locally at once, after the send (DestroyTerrainVolume, PlaceTerrainVolume, JumpPlayer);
// - edit counting: while the player's own terrain edits await the server's acknowledgement, the chunk receiver
//   holds back the server's chunk updates (`hold_chunk_updates`);
// - the session (server_link_session.cpp): one UpdatePlayer to the server every FrameTick, the per-frame step
//   (InterpolationFrame, the pre-step UpdatePlayer, SetProvokingEntity, SyncChunks in one batch), and the return to
//   the menu when the server is lost.
//
// The client owns its player's Transform and Velocity. A server that takes the local player away (despawns it, or
// strips either component through a record) ends the session like a lost connection, with the menu showing
// kLocalPlayerRemoved; it never stops the client. Broken invariants of the client itself still stop it: a send
// before a server is known ("Could not get server."), a read of an empty game context.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/client/state/client_state_events.h"
#include "game/client/state/game_context.h"
#include "game/network/chunk/client_chunk_receiver.h"
#include "game/network/codec/messages.h"
#include "game/network/ecs/client_entity_sync.h"
#include "game/network/ecs/component_interpolation.h"
#include "game/timing/frame_time.h"
#include "game/world/entity_world.h"

namespace client_network {

inline constexpr const char* kLogTarget = "client_network";
inline constexpr const char* kCouldNotGetServer = "Could not get server.";
inline constexpr const char* kCouldNotFindPlayer = "Could not find player.";
inline constexpr const char* kPlayerWithoutComponents = "Player did not have components.";
inline constexpr std::string_view kServerDisconnected = "Server disconnected from client: ";
inline constexpr const char* kLocalPlayerRemoved = "The server removed the local player.";

using entity::player::notify::UpdatePlayer;

// Why the local player's state could not be read.
enum class LocalPlayerFault : std::uint8_t { missing_player, missing_components };
std::string_view display(LocalPlayerFault fault);

class ServerLink {
 public:
  using Dependencies = framework::Dependencies<
      framework::Mutable<game::world::EntityWorld>, framework::Shared<client::state::GameContext>,
      framework::Shared<network::ecs::ClientEntitySync>, framework::Shared<network::ecs::ComponentInterpolation>,
      framework::Shared<network::chunk::ClientChunkReceiver>, framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(
        // relays
        &ServerLink::relay<network::chunk::on::ChunksUpdated>, &ServerLink::relay<network::chunk::on::ChunksResponse>,
        &ServerLink::relay<entity::player::on::PlayerAttemptEditTerrain>, &ServerLink::relay<chunk::on::RegionsLoaded>,
        &ServerLink::relay<chunk::on::RegionsDirty>, &ServerLink::relay<chunk::on::SetProvokingRadius>,
        &ServerLink::relay_entities<network::ecs::on::SynchronizeEntities>,
        &ServerLink::relay_entities<network::ecs::on::RefreshEntities>,
        // sends
        &ServerLink::send_request<network::ecs::on::EntityRefreshNeeded>,
        &ServerLink::send_request<network::chunk::on::RequestChunks>,
        &ServerLink::send_request<chunk::on::RequestRegions>, &ServerLink::send_jump, &ServerLink::send_place,
        &ServerLink::send_destroy,
        // edit counting
        &ServerLink::count_place, &ServerLink::count_destroy, &ServerLink::count_acknowledgement,
        // the session
        &ServerLink::send_player_update, &ServerLink::on_session_step, &ServerLink::apply_player_update,
        &ServerLink::on_server_disconnected);
  }

  ServerLink(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  // The joiner's hand-over: any handle held before is let go (its peer is then closed by the pool).
  void connect(framework::PeerHandle server) { server_ = std::move(server); }
  const framework::PeerHandle& server() const { return server_; }
  std::int32_t unacknowledged_edits() const { return unacknowledged_edits_; }
  // Whether the session was ended (server lost, or the local player taken away); the link then only waits to go.
  bool session_ended() const { return session_ended_; }

  // The local player's Transform and Velocity as an UpdatePlayer; changes nothing. Stops when the game context is
  // empty; a player missing from the world, or without either component, is an error value.
  base::Result<UpdatePlayer, LocalPlayerFault> local_player_update() const;

  template <class M>
  void relay(const framework::FromPeer<M>& from) const {
    if (!from_server(from.sender)) return;
    context_.raise(framework::EventBox::shared(from.message));
  }
  template <class M>
  void relay_entities(const framework::FromPeer<M>& from);

  template <class M>
  void send_request(const M& request) const {
    send(request);
  }
  void send_jump(const entity::player::notify::PlayerJump& jump) const;
  void send_place(const entity::player::notify::PlayerPlaceVolume& place) const;
  void send_destroy(const entity::player::notify::PlayerDestroyVolume& destroy) const;

  void count_place(const entity::player::notify::PlayerPlaceVolume&) { count_edit(); }
  void count_destroy(const entity::player::notify::PlayerDestroyVolume&) { count_edit(); }
  void count_acknowledgement(const entity::player::on::PlayerAttemptEditTerrain&);

  void send_player_update(const timing::FrameTick&);
  void on_session_step(const client::state::SessionStep&);
  void apply_player_update(const UpdatePlayer& update);
  void on_server_disconnected(const framework::PeerDisconnected& disconnected);

 private:
  bool connected() const { return server_ && !session_ended_; }
  bool from_server(const framework::PeerId& sender) const { return connected() && sender == server_.id(); }
  // One message to the server; stops with kCouldNotGetServer before the joiner handed the server over.
  template <class M>
  void send(M message) const {
    BR_ASSERT(server_, kCouldNotGetServer);
    context_.raise(framework::SendToPeer{framework::Message::make(std::move(message)), {server_.id()}});
  }
  void count_edit();
  void update_hold() const;
  // The return to the menu with `reason` on its error line, once per link.
  void end_session(std::string reason);

  framework::ContextHandle context_;
  Dependencies deps_;
  framework::PeerHandle server_;
  std::int32_t unacknowledged_edits_ = 0;
  bool session_ended_ = false;
};

template <class M>
void ServerLink::relay_entities(const framework::FromPeer<M>& from) {
  if (!from_server(from.sender)) return;
  // The game's own server announces the player before any entity; a message before that has nothing to guard.
  if (!deps_.get<client::state::GameContext>()->has_player()) return;
  auto update = local_player_update();
  if (!update) return end_session(kLocalPlayerRemoved);
  context_.raise(framework::EventBatch(framework::EventBox::shared(from.message),
                                       network::ecs::EntitySnapshotReceived{}, std::move(update).value()));
}

}  // namespace client_network
