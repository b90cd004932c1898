/*
 * Keeps the set of administrator peers and lets only those peers' requests through. Adding an
 * administrator registers its channel with the peer pool and stores the returned handle under the
 * peer's id; that map decides whose requests count and who hears that the server stopped. A
 * disconnect drops the entry, and the rights go with it.
 */
#include "game/server/administration/administration.h"

#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "game/network/tcp/channel.h"

namespace administration {

std::unique_ptr<framework::MessageStream> host_player_channel(Channel channel,
                                                              std::shared_ptr<const timing::Clock> clock) {
  return std::make_unique<network::tcp::ServerChannel>(std::move(channel), std::move(clock), std::nullopt);
}

void Administration::on_add_administrator(const AddAdministrator& event) {
  Channel channel = event.channel.take(kEventTaken);
  framework::PeerHandle handle = deps_.get<framework::PeerPool>()->add_peer(std::move(channel));
  logging::info(kLogTarget, "Administrator added. (Channel: {})", handle);
  // Read before the handle is moved into the map, which needs both.
  const framework::PeerId peer = handle.id();
  if (!administrators_.emplace(peer, std::move(handle)).second) base::fatal(kAdministratorTwice);
}

void Administration::on_add_player(const framework::FromPeer<notify::AddPlayer>& from) {
  // Checked before the channel is taken, so an ignored request leaves it untouched.
  if (!administrators_.contains(from.sender)) return;
  Channel channel = from.message->channel.take(kPlayerChannelTaken);
  framework::PeerHandle handle = deps_.get<framework::PeerPool>()->add_peer(host_player_channel(std::move(channel)));
  context_.raise(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle)), true});
}

void Administration::on_stop_server(const framework::FromPeer<notify::StopServer>& from) {
  if (!administrators_.contains(from.sender)) return;
  // Raised without its sender, as a different event type, so this handler does not run again.
  context_.raise(notify::StopServer{});
}

void Administration::on_server_stopped(const on::ServerStopped&) {
  std::vector<framework::PeerId> recipients;
  recipients.reserve(administrators_.size());
  for (const auto& [peer, handle] : administrators_) recipients.push_back(peer);
  context_.raise(framework::SendToPeer{framework::Message::make(on::ServerStopped{}), std::move(recipients)});
}

void Administration::on_peer_disconnected(const framework::PeerDisconnected& disconnected) {
  auto it = administrators_.find(disconnected.peer);
  // Players share the same pool, so a disconnect may name a peer that is not here.
  if (it == administrators_.end()) return;
  administrators_.erase(it);  // releases the handle
  logging::info(kLogTarget, "Administrator removed. (Reason: {})", framework::display(disconnected.error));
}

}  // namespace administration
