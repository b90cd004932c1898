#pragma once
// The host's control of its server. The hosting client talks to the server over an in-process administrator
// channel; only requests arriving over such a channel add a player or stop the server, and every administrator is
// told when the server has stopped. The same requests from any other peer are ignored. These messages travel only
// in process: they have no wire form.
//
//   auto [host_end, server_end] = framework::create_channel_pair();
//   context.raise(administration::AddAdministrator{framework::TakeOnce(std::move(server_end))});
//   // host: send AddPlayer{TakeOnce(player_server_end)}, later StopServer{}; receive ServerStopped.

#include <memory>

#include <absl/container/flat_hash_map.h>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/timing/clock.h"

namespace administration {

inline constexpr const char* kLogTarget = "administration";
inline constexpr const char* kEventTaken = "Event was already taken.";
inline constexpr const char* kPlayerChannelTaken = "The player channel was already taken.";
inline constexpr const char* kAdministratorTwice = "Administrator was already registered.";

using Channel = std::unique_ptr<framework::MessageStream>;

// Raised by the server thread at start with the server's end of the host's channel.
struct AddAdministrator {
  framework::TakeOnce<Channel> channel;
};

namespace notify {
// Host to server: the server's end of the new player's in-process channel.
struct AddPlayer {
  framework::TakeOnce<Channel> channel;
};
// Host to server, and the server root's event of the same name.
struct StopServer {};
}  // namespace notify

namespace on {
// Raised by the server root when it stops; sent to every administrator.
struct ServerStopped {};
}  // namespace on

// The server's side of the host's player channel: flushes end with the marker the client waits for, as over TCP,
// but without the silence time-out. An in-process channel is never lost silently; its client may simply be busy
// for seconds (building the game's renderer on a software GPU), and must not lose its own game for that.
std::unique_ptr<framework::MessageStream> host_player_channel(Channel channel,
                                                              std::shared_ptr<const timing::Clock> clock =
                                                                  timing::steady_clock());

class Administration {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(&Administration::on_add_administrator, &Administration::on_add_player,
                               &Administration::on_stop_server, &Administration::on_server_stopped,
                               &Administration::on_peer_disconnected);
  }

  Administration(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  void on_add_administrator(const AddAdministrator& event);
  void on_add_player(const framework::FromPeer<notify::AddPlayer>& from);
  void on_stop_server(const framework::FromPeer<notify::StopServer>& from);
  void on_server_stopped(const on::ServerStopped&);
  void on_peer_disconnected(const framework::PeerDisconnected& disconnected);

  std::size_t administrator_count() const { return administrators_.size(); }
  bool is_administrator(const framework::PeerId& peer) const { return administrators_.contains(peer); }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  absl::flat_hash_map<framework::PeerId, framework::PeerHandle> administrators_;
};

}  // namespace administration
