/*
 * Keeps one shared Pair per connected player, reachable by peer through by_peer_ and by player
 * entity through by_player_, and uses it to translate in both directions. accept_player fills both
 * maps and remove_pair empties them, so the two have to change together. Peer messages are
 * resolved through sender, limited by flags that on_tick clears, and raised again as events naming
 * the player. Outgoing events take the other way, through send_to or send_to_all, and end as a
 * SendToPeer request. A disconnect only raises PlayerLeft; the pair goes when player_left handles
 * it.
 */
#include "game/server/server_network/server_network.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"

namespace server_network {

using framework::FromPeer;
using framework::Message;
using framework::PeerId;

namespace {
// Enough for every admission of a tick's accepted connections to find its peer's reason.
constexpr std::size_t kRememberedLosses = 64;
}  // namespace

ServerNetwork::ServerNetwork(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  // Applies the current settings at construction, so the pool has its bound without waiting for a
  // first change event.
  on_settings_changed({});
}

void ServerNetwork::on_settings_changed(const server::ServerSettingsChanged&) {
  const std::uint64_t bound = deps_.get<server::ServerSettings>()->get().max_unsent_bytes;
  // The setting is 64 bits wide, and size_t may be narrower. Where size_t has 32 bits, a bound of
  // 5368709120 becomes 4294967295 here; a bare cast would wrap it to 1073741824.
  deps_.get<framework::PeerPool>()->set_unsent_bound(
      static_cast<std::size_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::size_t>::max())));
}

ServerNetwork::~ServerNetwork() {
  // Has to come before the maps are cleared, since the loop reads the players from by_player_.
  for (const auto& [player, pair] : by_player_) context_.raise(entity::player::on::PlayerLeft{player});
  // Dropping the pairs releases every handle, so the pool closes those peers.
  by_peer_.clear();
  // A pair still listed in updated_ has a third owner and lives on until that member is destroyed,
  // after this body.
  by_player_.clear();
}

// Renews each player's allowance of requests for the tick. A waiting position report is left
// alone: on_forward_updates clears that one.
void ServerNetwork::on_tick(const timing::Tick&) {
  for (auto& [peer, pair] : by_peer_) {
    pair->chunks_requested = false;
    pair->refresh_requested = false;
    pair->regions_requested.fill(false);
  }
}

// ---- connections ----

void ServerNetwork::accept_player(const framework::PeerConnected& connected) {
  // The handle is moved out of the event into this function, so every early return below drops it.
  framework::PeerHandle handle = connected.peer.take(kHandleTaken);
  // The peer may have been lost while its admission waited in the queue (a client that connects and closes at
  // once): its PeerDisconnected came first and found no player, so a player made now would never be removed.
  if (!deps_.get<framework::PeerPool>()->contains(handle.id())) {
    // Admission and loss report can arrive in either order, and whichever comes second writes the
    // log line. A report that came first left its reason in lost_peers_; otherwise the peer is put
    // in unexplained_ for peer_disconnected to find.
    auto lost = std::find_if(lost_peers_.begin(), lost_peers_.end(),
                             [&](const auto& entry) { return entry.first == handle.id(); });
    if (lost == lost_peers_.end()) {
      // Lost in the receive pass that queued this admission: its report comes next and says why.
      if (unexplained_.size() >= kRememberedLosses) unexplained_.pop_front();
      unexplained_.push_back(handle.id());
    } else {
      log_not_admitted(handle.id(), lost->second);
      // The reason is used up, so one loss is logged once and the entry frees its place among the
      // remembered ones.
      lost_peers_.erase(lost);
    }
    return;
  }
  const server::ServerSettingsState& settings = deps_.get<server::ServerSettings>()->get();
  // Pairs are counted until player_left removes them, so a disconnected player holds its place
  // until then. With a limit of 8 and 8 pairs, a ninth peer is refused, while the host would still
  // enter as the ninth.
  if (!connected.from_host && by_peer_.size() >= settings.max_players) {
    logging::info(kLogTarget, "Player refused: the server is full. (Peer: {}, Players: {})", handle,
                  settings.max_players);
    return;  // the handle is released here
  }
  // The host's own player is not counted against its address: it comes in-process.
  const std::string address = connected.from_host ? std::string() : connected.address;
  if (!address.empty()) {
    auto counted = players_by_address_.find(address);
    // An address without an entry has no players yet. With a limit of 2, the third player from one
    // address finds a count of 2 and is refused.
    if (counted != players_by_address_.end() && counted->second >= settings.max_players_per_address) {
      logging::info(kLogTarget, "Player refused: too many players from one address. (Peer: {}, Address: {}, "
                    "Players: {})", handle, address, settings.max_players_per_address);
      return;
    }
  }
  logging::info(kLogTarget, "Player accepted with peer channel: {}", handle);
  ecs::Entity player;
  {
    // The inner block ends the access to both dependencies before the first message is raised.
    auto manager = deps_.get_mut<entity::player::PlayerManager>();
    auto world = deps_.get_mut<game::world::EntityWorld>();
    player = entity::player::player_joined(context_, *world);
  }
  // Addressed by peer id directly, because send_to would find no pair for this player yet and drop
  // the message.
  context_.raise(framework::SendToPeer{Message::make(entity::player::on::PlayerEntered{player}), {handle.id()}});

  auto pair = std::make_shared<Pair>();
  pair->player = player;
  pair->address = address;
  if (!address.empty()) ++players_by_address_[address];
  // The id is copied before the next line moves the handle away; it is the key for by_peer_ below.
  const PeerId peer = handle.id();
  pair->handle = std::move(handle);
  bool displaced = false;
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    displaced = true;
    // The argument is a fresh PairPtr, not the map's own: remove_pair takes a reference and erases
    // the map entry, which would otherwise destroy the pair while it is being used.
    remove_pair(PairPtr(it->second));
  }
  if (auto it = by_player_.find(player); it != by_player_.end()) {
    displaced = true;
    remove_pair(PairPtr(it->second));
  }
  // emplace leaves an existing entry as it is, so old pairs must be gone by now. The maps are
  // consistent again before the duplicate is reported as fatal.
  by_peer_.emplace(peer, pair);
  by_player_.emplace(player, pair);
  if (displaced) base::fatal(kDuplicateEntry);
}

void ServerNetwork::peer_disconnected(const framework::PeerDisconnected& disconnected) {
  auto it = by_peer_.empty() ? by_peer_.end() : by_peer_.find(disconnected.peer);
  if (it == by_peer_.end()) {
    // The admission ran first and found the peer lost, so this report supplies the reason it
    // lacked.
    if (auto waiting = std::find(unexplained_.begin(), unexplained_.end(), disconnected.peer);
        waiting != unexplained_.end()) {
      log_not_admitted(disconnected.peer, framework::display(disconnected.error));
      unexplained_.erase(waiting);
      return;
    }
    // Peers that never become players land here too and nobody collects their entries, so the
    // oldest gives way once 64 are held.
    if (lost_peers_.size() >= kRememberedLosses) lost_peers_.pop_front();
    lost_peers_.emplace_back(disconnected.peer, framework::display(disconnected.error));
    return;
  }
  // Copied out of the pair, so the lines below no longer depend on the iterator.
  const ecs::Entity player = it->second->player;
  context_.raise(entity::player::on::PlayerLeft{player});
  logging::info(kLogTarget, "Player disconnected. (ID: {}, Reason: {})", player, framework::display(disconnected.error));
}

void ServerNetwork::log_not_admitted(const PeerId& peer, const std::string& reason) {
  logging::info(kLogTarget, "Player not admitted: the peer was lost before its admission. (Peer: {}, Reason: {})", peer,
                reason);
}

void ServerNetwork::player_left(const entity::player::on::PlayerLeft& left) {
  auto it = by_player_.find(left.player);
  // A repeated PlayerLeft for the same player ends here, so the address count drops only once.
  if (it == by_player_.end()) return;
  remove_pair(PairPtr(it->second));
}

// Undoes everything accept_player recorded. The caller must hold its own PairPtr, as the map
// entries go first.
void ServerNetwork::remove_pair(const PairPtr& pair) {
  by_peer_.erase(pair->handle.id());
  by_player_.erase(pair->player);
  // An empty address never has an entry, so an uncounted player changes nothing. A count of 2
  // falls to 1 and stays; a count of 1 falls to 0 and its entry is erased, so the map holds only
  // addresses with players.
  if (auto counted = players_by_address_.find(pair->address); counted != players_by_address_.end()) {
    if (--counted->second == 0) players_by_address_.erase(counted);
  }
  // Without this, on_forward_updates would still raise a position update for a player that has
  // left.
  std::erase(updated_, pair);
  // Released explicitly, since the caller's copy keeps the pair alive a little longer. It comes
  // last because the id is read from the handle above.
  pair->handle.release();
}

// ---- lookups ----

ServerNetwork::Pair* ServerNetwork::sender(const PeerId& peer) const {
  // Null means the peer has no player, and the handlers then drop its message. The pointer is
  // borrowed from by_peer_ and holds only while the pair stays registered.
  if (by_peer_.empty()) return nullptr;
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? nullptr : it->second.get();
}

std::optional<ecs::Entity> ServerNetwork::player_of(const PeerId& peer) const {
  const Pair* pair = sender(peer);
  if (pair == nullptr) return std::nullopt;
  return pair->player;
}

std::optional<PeerId> ServerNetwork::peer_of(ecs::Entity player) const {
  auto it = by_player_.find(player);
  if (it == by_player_.end()) return std::nullopt;
  return it->second->handle.id();
}

std::vector<PeerId> ServerNetwork::player_peers() const {
  std::vector<PeerId> peers;
  peers.reserve(by_peer_.size());
  for (const auto& [peer, pair] : by_peer_) peers.push_back(peer);
  return peers;
}

// ---- from players ----

void ServerNetwork::on_entity_refresh_needed(const FromPeer<network::ecs::on::EntityRefreshNeeded>& from) {
  Pair* pair = sender(from.sender);
  if (pair == nullptr || pair->refresh_requested) return;
  pair->refresh_requested = true;
  context_.raise(EntityRefreshRequested{pair->player, from.message->entities});
}

void ServerNetwork::on_request_chunks(const FromPeer<network::chunk::on::RequestChunks>& from) {
  Pair* pair = sender(from.sender);
  if (pair == nullptr || pair->chunks_requested) return;
  // Set before raising, so further requests are dropped until on_tick clears the flag. The event
  // goes on to ServerChunkSync, which queues it.
  pair->chunks_requested = true;
  context_.raise(ChunksRequested{pair->player, from.message->chunks});
}

void ServerNetwork::on_update_player(const FromPeer<entity::player::notify::UpdatePlayer>& from) {
  Pair* pair = sender(from.sender);
  if (pair == nullptr) return;
  // An empty list means no forwarding is pending, so one event serves the whole batch. Three
  // reports from one player and one from another raise it once and list two pairs.
  if (updated_.empty()) context_.raise(ForwardPlayerUpdates{});
  // Must test the update before the next line sets it, or the pair would never be listed. The
  // second lookup fetches the shared pointer and cannot miss, as sender has just found the peer.
  if (!pair->update) updated_.push_back(by_peer_.find(from.sender)->second);
  pair->update = *from.message;  // a later report of the same pass replaces the earlier one
}

void ServerNetwork::on_forward_updates(const ForwardPlayerUpdates&) {
  for (const PairPtr& pair : updated_) {
    context_.raise(entity::player::notify::ApplyPlayerUpdate{pair->update->transform, pair->update->velocity,
                                                             pair->player});
    // Resetting lets the player's next report list the pair again; if the old value stayed, its
    // later reports would be stored but never forwarded.
    pair->update.reset();
  }
  updated_.clear();
}

void ServerNetwork::on_player_jump(const FromPeer<entity::player::notify::PlayerJump>& from) {
  // The player comes from the connection the message arrived on, not from the message itself.
  if (Pair* pair = sender(from.sender)) context_.raise(ApplyPlayerJump{pair->player});
}

void ServerNetwork::on_place_volume(const FromPeer<entity::player::notify::PlayerPlaceVolume>& from) {
  if (Pair* pair = sender(from.sender))
    context_.raise(::chunk::notify::PlaceTerrainVolume{pair->player, from.message->corner, from.message->material});
}

void ServerNetwork::on_destroy_volume(const FromPeer<entity::player::notify::PlayerDestroyVolume>& from) {
  if (Pair* pair = sender(from.sender))
    context_.raise(::chunk::notify::DestroyTerrainVolume{pair->player, from.message->corner});
}

void ServerNetwork::on_request_regions(const FromPeer<::chunk::on::RequestRegions>& from) {
  Pair* pair = sender(from.sender);
  if (pair == nullptr || pair->regions_requested[from.message->level]) return;
  // Each level has its own flag: requests for levels 0 and 1 both pass in one tick, a second one
  // for level 1 does not.
  pair->regions_requested[from.message->level] = true;
  context_.raise(RegionRequest{pair->player, from.message->regions, from.message->level});
}

// ---- to one player ----

void ServerNetwork::send_to(ecs::Entity player, Message message) const {
  auto it = by_player_.find(player);
  // An event may name a player whose pair is already gone; its message is dropped silently.
  if (it == by_player_.end()) return;
  context_.raise(framework::SendToPeer{std::move(message), {it->second->handle.id()}});
}

void ServerNetwork::on_targeted_refresh(const TargetedRefreshEntities& event) {
  // send_to checks this as well, but testing first avoids building a message for a player that has
  // left.
  if (by_player_.contains(event.player)) send_to(event.player, Message::make(event.message));
}

void ServerNetwork::on_targeted_chunks(const TargetedChunksResponse& event) {
  if (by_player_.contains(event.player)) send_to(event.player, Message::make(event.message));
}

void ServerNetwork::on_edit_attempted(const ::chunk::on::TerrainEditAttempted& event) {
  send_to(event.player, Message::make(entity::player::on::PlayerAttemptEditTerrain{}));
}

void ServerNetwork::on_regions_loaded(const PlayerRegionsLoaded& event) {
  if (by_player_.contains(event.player)) send_to(event.player, Message::make(::chunk::on::RegionsLoaded{event.regions}));
}

void ServerNetwork::on_targeted_radius(const TargetedSetProvokingRadius& event) {
  send_to(event.player, Message::make(::chunk::on::SetProvokingRadius{event.radius}));
}

// ---- to all players ----

void ServerNetwork::send_to_all(Message message) const {
  // One request carries the full list of peers, so the message is built once however many players
  // there are.
  context_.raise(framework::SendToPeer{std::move(message), player_peers()});
}

void ServerNetwork::on_synchronize_entities(const network::ecs::on::SynchronizeEntities& event) {
  send_to_all(Message::make(event));
}
void ServerNetwork::on_refresh_entities(const network::ecs::on::RefreshEntities& event) {
  send_to_all(Message::make(event));
}
void ServerNetwork::on_chunks_updated(const network::chunk::on::ChunksUpdated& event) {
  send_to_all(Message::make(event));
}
void ServerNetwork::on_set_provoking_radius(const ::chunk::on::SetProvokingRadius& event) {
  send_to_all(Message::make(event));
}
void ServerNetwork::on_regions_dirty(const ::chunk::on::RegionsDirty& event) { send_to_all(Message::make(event)); }
void ServerNetwork::on_world_time_changed(const timing::world::on::WorldTimeChanged& event) {
  send_to_all(Message::make(timing::world::on::SetTime{event.time}));
}

void ServerNetwork::on_send_updates(const SendUpdates&) {
  // Starts the chunk side of the send step: ServerChunkSync answers this event, and its updates
  // come back through on_chunks_updated.
  context_.raise(SyncChunks{});
  context_.raise(SyncEntities{});
}

}  // namespace server_network
