#pragma once
// The client's record of a game hosted on a server thread of this process. It holds the administrator channel to
// that server as a peer of the pool, asks the server to stop over it, and returns to Idle when the server has
// stopped. It lives for the whole run (a dependency of the client manager), across every switch of screens.
//
//   auto host = deps_.get_mut<client::host::LocalGameHost>();
//   if (!host->is_running()) {
//     auto admin = host->start(std::move(generator), tcp_port);  // thread started, Running
//     if (!admin) return show(admin.error());                    // the port could not be opened: nothing started
//     context_.raise(framework::SendToPeer{framework::Message::make(administration::notify::AddPlayer{...}), {*admin}});
//   }
//   ...
//   host->request_stop();  // StopServer leaves at the frame's FlushPeers; ServerStopped brings Idle back
//
// A server can also end without being asked: after a fatal error it sends ServerStopped while the host is still
// Running, and a broken administrator channel ends in PeerDisconnected. Both bring the host back to Idle with one
// warning, so the menu does not wait for ever and a new game can start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/hal/settings/host_resources.h"
#include "game/server/administration/administration.h"
#include "game/server/generation_manager/terrain_generator.h"
#include "game/server/server_thread.h"

namespace client::host {

inline constexpr const char* kLogTarget = "client";
inline constexpr const char* kAlreadyRunning = "Cannot start a new game when one was already running.";
inline constexpr const char* kAlreadyStopped = "The server was already stopped.";
inline constexpr const char* kStoppedUnrequested = "The local server stopped without a stop request.";
// The port and the system's reason follow.
inline constexpr const char* kTcpOpenFailed = "Could not open the world to TCP on port {}: {}";

enum class HostState : std::uint64_t {
  Idle = 0,     // no hosted game
  Running = 1,  // a server thread runs and holds the administrator channel
  Stopping = 2, // the server was asked to stop and has not confirmed it yet
};

// How a start reaches a server thread: by default run_server on a new detached thread.
using ServerLauncher = std::function<void(server::ServerStartParameters)>;
void launch_detached_server(server::ServerStartParameters parameters);

class LocalGameHost {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<hal::HostResources>, framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(&LocalGameHost::on_server_stopped, &LocalGameHost::on_peer_disconnected);
  }

  LocalGameHost(framework::ContextHandle context, Dependencies deps);
  // With a game running only teardown reaches this: the channel is let go without a stop (the pool closes it, and
  // a server that loses its administrator keeps running until the process ends).
  ~LocalGameHost();
  LocalGameHost(const LocalGameHost&) = delete;
  LocalGameHost& operator=(const LocalGameHost&) = delete;

  HostState state() const { return state_; }
  // True from start until the server's stop has been seen; the menu offers no new game meanwhile.
  bool is_running() const { return state_ != HostState::Idle; }
  // The administrator channel's peer while a game runs, else an empty identity.
  framework::PeerId admin_peer() const { return admin_peer_.id(); }

  // Starts a server thread with the world's generator, the server context and work slot of HostResources and the
  // TCP port (none: not open to TCP), adds the client's end of the administrator channel to the pool and records
  // the game as Running. Returns the administrator peer, to which the caller sends AddPlayer. The port is opened
  // here, before anything starts: when the system refuses it (in use, say) the result is kTcpOpenFailed's text,
  // for the player, and the host stays Idle. Stops with kAlreadyRunning unless Idle.
  base::Result<framework::PeerId, std::string> start(generation_manager::TerrainGenerator generator,
                                                     std::optional<std::uint16_t> tcp_port);
  // Sends StopServer to the administrator peer and waits for the confirmation (Stopping). Stops with
  // kAlreadyStopped unless Running.
  void request_stop();

  void on_server_stopped(const framework::FromPeer<administration::on::ServerStopped>& stopped);
  void on_peer_disconnected(const framework::PeerDisconnected& disconnected);

  // Tests start their server their own way (on a joinable thread, or not at all).
  void set_launcher(ServerLauncher launcher) { launcher_ = std::move(launcher); }
  // The IPv4 address (host order) a hosted world is opened on: every interface unless a test keeps to loopback.
  void set_tcp_address(std::uint32_t address) { tcp_address_ = address; }

 private:
  // Lets go of the administrator channel and returns to Idle.
  void end_game();

  HostState state_ = HostState::Idle;
  framework::PeerHandle admin_peer_;
  framework::ContextHandle context_;
  Dependencies deps_;
  ServerLauncher launcher_ = &launch_detached_server;
  std::uint32_t tcp_address_ = 0;
};

}  // namespace client::host
