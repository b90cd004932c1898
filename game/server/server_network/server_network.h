#pragma once
// Turns peer connections into players and routes every message between players and the server's systems. Each
// connected peer is one player entity; a received player message becomes a local event naming that entity, and a
// local event addressed to a player (or to all) becomes one send request to the peer pool. Peers are outside input:
// beyond `ServerSettings::max_players` a new connection is released at once (the host's own player is always
// admitted: it would otherwise be shut out of its own game), so is one past `ServerSettings::max_players_per_address`
// players from the address it connected from, a peer the pool lost while its admission waited in
// the queue becomes no player (its loss was already reported, so nothing would remove it), only a player's last
// position report of a tick is forwarded, and each player gets at most one chunk request, one region request per
// level and one entity refresh request through per tick (a sound client has one of each in flight); the extras are
// dropped. What waits to be sent to all peers together is held to `ServerSettings::max_unsent_bytes` by the pool.
// Administrator channels never become players: their messages are dropped here.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "ecs/entity.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/entity/player.h"
#include "game/server/server_network/server_chunk_sync.h"
#include "game/network/codec/messages.h"
#include "game/network/ecs/server_entity_sync.h"
#include "game/server/server_network/events.h"
#include "game/server/settings/server_settings.h"
#include "game/timing/frame_time.h"
#include "game/timing/world/world_clock.h"
#include "game/world/entity_world.h"

namespace server_network {

inline constexpr const char* kLogTarget = "server_network";
inline constexpr const char* kHandleTaken = "Connection handle was already taken.";
inline constexpr const char* kDuplicateEntry = "An entry already existed for the given connection handle.";

class ServerNetwork {
 public:
  using Dependencies = framework::Dependencies<
      framework::Mutable<game::world::EntityWorld>, framework::Mutable<entity::player::PlayerManager>,
      framework::Shared<framework::PeerPool>, framework::Shared<server::ServerSettings>,
      framework::Shared<network::ecs::ServerEntitySync>, framework::Shared<network::chunk::ServerChunkSync>>;

  static constexpr auto handlers() {
    return framework::handlers(
        &ServerNetwork::on_tick, &ServerNetwork::on_settings_changed, &ServerNetwork::accept_player,
        &ServerNetwork::peer_disconnected,
        &ServerNetwork::player_left,
        // from players
        &ServerNetwork::on_entity_refresh_needed, &ServerNetwork::on_request_chunks,
        &ServerNetwork::on_update_player, &ServerNetwork::on_forward_updates, &ServerNetwork::on_player_jump,
        &ServerNetwork::on_place_volume, &ServerNetwork::on_destroy_volume, &ServerNetwork::on_request_regions,
        // to one player
        &ServerNetwork::on_targeted_refresh, &ServerNetwork::on_targeted_chunks, &ServerNetwork::on_edit_attempted,
        &ServerNetwork::on_regions_loaded, &ServerNetwork::on_targeted_radius,
        // to all players
        &ServerNetwork::on_synchronize_entities, &ServerNetwork::on_refresh_entities,
        &ServerNetwork::on_chunks_updated, &ServerNetwork::on_set_provoking_radius, &ServerNetwork::on_regions_dirty,
        &ServerNetwork::on_world_time_changed,
        // the send step
        &ServerNetwork::on_send_updates);
  }

  // Raised by the first forwarded position report of a tick; handled after every message of that receive pass.
  struct ForwardPlayerUpdates {};

  ServerNetwork(framework::ContextHandle context, Dependencies deps);
  ~ServerNetwork();
  ServerNetwork(const ServerNetwork&) = delete;
  ServerNetwork& operator=(const ServerNetwork&) = delete;

  void on_tick(const timing::Tick&);
  // Hands the bound on unsent bytes to the peer pool.
  void on_settings_changed(const server::ServerSettingsChanged&);
  void accept_player(const framework::PeerConnected& connected);
  void peer_disconnected(const framework::PeerDisconnected& disconnected);
  void player_left(const entity::player::on::PlayerLeft& left);

  void on_entity_refresh_needed(const framework::FromPeer<network::ecs::on::EntityRefreshNeeded>& from);
  void on_request_chunks(const framework::FromPeer<network::chunk::on::RequestChunks>& from);
  void on_update_player(const framework::FromPeer<entity::player::notify::UpdatePlayer>& from);
  void on_forward_updates(const ForwardPlayerUpdates&);
  void on_player_jump(const framework::FromPeer<entity::player::notify::PlayerJump>& from);
  void on_place_volume(const framework::FromPeer<entity::player::notify::PlayerPlaceVolume>& from);
  void on_destroy_volume(const framework::FromPeer<entity::player::notify::PlayerDestroyVolume>& from);
  void on_request_regions(const framework::FromPeer<::chunk::on::RequestRegions>& from);

  void on_targeted_refresh(const TargetedRefreshEntities& event);
  void on_targeted_chunks(const TargetedChunksResponse& event);
  void on_edit_attempted(const ::chunk::on::TerrainEditAttempted& event);
  void on_regions_loaded(const PlayerRegionsLoaded& event);
  void on_targeted_radius(const TargetedSetProvokingRadius& event);

  void on_synchronize_entities(const network::ecs::on::SynchronizeEntities& event);
  void on_refresh_entities(const network::ecs::on::RefreshEntities& event);
  void on_chunks_updated(const network::chunk::on::ChunksUpdated& event);
  void on_set_provoking_radius(const ::chunk::on::SetProvokingRadius& event);
  void on_regions_dirty(const ::chunk::on::RegionsDirty& event);
  void on_world_time_changed(const timing::world::on::WorldTimeChanged& event);

  void on_send_updates(const SendUpdates&);

  // Lookups.
  std::optional<ecs::Entity> player_of(const framework::PeerId& peer) const;
  std::optional<framework::PeerId> peer_of(ecs::Entity player) const;
  std::vector<framework::PeerId> player_peers() const;
  std::size_t player_count() const { return by_peer_.size(); }

 private:
  // One connected player: its handle (released when the pair goes) and what it sent this tick.
  struct Pair {
    framework::PeerHandle handle;
    ecs::Entity player;
    std::string address;  // counted in players_by_address_ unless empty
    bool chunks_requested = false;
    bool refresh_requested = false;
    std::array<bool, 256> regions_requested{};  // by level
    std::optional<entity::player::notify::UpdatePlayer> update;
  };
  using PairPtr = std::shared_ptr<Pair>;

  Pair* sender(const framework::PeerId& peer) const;
  void send_to(ecs::Entity player, framework::Message message) const;
  void send_to_all(framework::Message message) const;
  void remove_pair(const PairPtr& pair);
  void log_not_admitted(const framework::PeerId& peer, const std::string& reason);

  framework::ContextHandle context_;
  Dependencies deps_;
  absl::flat_hash_map<framework::PeerId, PairPtr> by_peer_;
  absl::flat_hash_map<ecs::Entity, PairPtr> by_player_;
  absl::flat_hash_map<std::string, std::uint32_t> players_by_address_;
  std::vector<PairPtr> updated_;  // players whose position report waits for ForwardPlayerUpdates
  // Why the last few peers that were no player were lost: a peer lost while its admission waited is reported before
  // it is looked at, and its admission then tells why it came to nothing.
  std::deque<std::pair<framework::PeerId, std::string>> lost_peers_;
  // Peers whose admission found them lost before their loss was reported: the report is logged with the admission.
  std::deque<framework::PeerId> unexplained_;
};

}  // namespace server_network
