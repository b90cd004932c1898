#pragma once
// Remote players reach a hosted game through two systems of the server context: `TcpListenerConfig`, the port to
// listen on, and `TcpConnectionListener`, which owns the listening socket, accepts the waiting connections once per
// server tick, adds each as a `TcpServerChannel` peer of the peer pool and announces it with
// `framework::PeerConnected`. Setting the port makes the listener bind again.
//
//   context.flush(framework::InstallSystem::of<TcpListenerConfig>());
//   context.get_mut<TcpListenerConfig>()->get_mut().port = 9091;  // raises TcpListenerConfigChanged once
//   context.flush(framework::InstallSystem::of<TcpConnectionListener>());
//
// The hosting client opens the port itself before it starts the server (so that a port in use is told to the
// player, and no game starts) and hands the listening socket over in `opened`; the first build takes it. A port
// the listener has to bind and cannot is logged ("Failed to bind to socket. " and the system's error) and the game
// runs on without the listener's socket. Connections are outside input: at most 16 are taken per tick, at most
// `kMaxConnections` peers are held (later ones are closed at once), and the listener bounds every peer's share of a
// receive pass, and the whole pass, so that no peer, nor many together, can hold the server thread. The accepted
// channels frame, compress and write out what they are sent on the listener's send thread, made with the first
// connection, not on the server thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "framework/resource.h"
#include "game/network/tcp/send_threads.h"
#include "game/network/tcp/socket.h"
#include "game/timing/clock.h"
#include "game/timing/frame_time.h"

namespace network::tcp {

inline constexpr int kListenBacklog = 128;
inline constexpr std::size_t kMaxAcceptsPerTick = 16;
inline constexpr std::size_t kMaxConnections = 256;
// Threads that write out the accepted channels' flushes.
inline constexpr std::size_t kSendThreadCount = 1;
// One peer's bounds in one receive pass on the server, and the pass's bound over all peers: the decoding work of
// one tick (what the streams count, decoded sizes included) stays near 256 KiB however many peers flood, shared
// evenly among them; a peer past its share goes on at the next tick, its bytes waiting unread in its socket.
inline constexpr framework::PeerPoolLimits kServerPassLimits{256, std::size_t{1} << 20, std::size_t{256} << 10};

inline constexpr std::string_view kTcpTarget = "network::tcp";
inline constexpr std::string_view kBindFailed = "Failed to bind to socket. ";

struct TcpListenerConfigChanged {};
// Closes the listening socket (connections already taken stay): a stopping server frees its port before it says it
// has stopped, so the host can open the same port again at once.
struct CloseTcpListener {};

struct TcpListenerSettings {
  std::uint16_t port = 0;
  // IPv4 address to bind, host order: every interface unless a test keeps to loopback.
  std::uint32_t address = 0;
  // A socket already listening on `address` and `port`, taken by the listener's first build instead of binding;
  // a rebuild binds afresh. Null or empty: the listener binds.
  std::shared_ptr<Socket> opened;
};

class TcpListenerConfig : public framework::Resource<TcpListenerSettings, TcpListenerConfigChanged> {
 public:
  using Resource::Resource;
};

class TcpConnectionListener {
 public:
  // Accepted channels measure silence with the context's clock.
  using Dependencies =
      framework::Dependencies<framework::Shared<TcpListenerConfig>, framework::Mutable<framework::PeerPool>,
                              framework::Shared<timing::ClockSource>>;
  static constexpr auto handlers() {
    return framework::handlers(&TcpConnectionListener::on_config_changed, &TcpConnectionListener::on_tick,
                              &TcpConnectionListener::on_close);
  }

  TcpConnectionListener(framework::ContextHandle context, Dependencies deps);

  // The tick's step: takes every waiting connection (up to 16).
  void accept_waiting();
  void on_tick(const timing::Tick&) { accept_waiting(); }
  void on_config_changed(const TcpListenerConfigChanged&);
  void on_close(const CloseTcpListener&);

  // The port bound, when the listener could bind.
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  Socket socket_;
  std::optional<std::uint16_t> port_;
  std::shared_ptr<SendThreads> send_threads_;  // shared with the channels, which may outlive the listener
};

}  // namespace network::tcp
