/*
 * Turns waiting TCP connections into peers, one bounded batch per tick. The constructor settles on
 * a listening socket, handed over or bound here, and without one the ticks do nothing. Each
 * accepted socket becomes a channel, then a pool peer, then an event carrying the peer's handle.
 * Changed settings are not applied in place; they request a reset of the whole listener.
 */
#include "game/network/tcp/listener.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "game/network/tcp/channel.h"

namespace network::tcp {

TcpConnectionListener::TcpConnectionListener(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  deps_.get_mut<framework::PeerPool>()->set_limits(kServerPassLimits);
  const TcpListenerSettings settings = deps_.get<TcpListenerConfig>()->get();
  if (settings.opened && *settings.opened) {
    // Moves out of the `Socket` the config still points to, so a rebuild finds it empty and binds
    // instead.
    socket_ = std::move(*settings.opened);
    if (auto bound = local_address(socket_)) port_ = bound->port();
    return;
  }
  auto socket = listen(SocketAddress::ipv4(settings.address, settings.port), kListenBacklog);
  if (!socket) {
    // `socket_` stays empty, so `accept_waiting` returns at once on each tick.
    logging::error(kTcpTarget, "{}{}", kBindFailed, socket.error().text);
    return;
  }
  socket_ = std::move(socket).value();
  // Read back from the socket, since a configured port of 0 lets the system choose one.
  if (auto bound = local_address(socket_)) port_ = bound->port();
}

void TcpConnectionListener::on_config_changed(const TcpListenerConfigChanged&) {
  context_.request_reset<TcpConnectionListener>();
}

void TcpConnectionListener::on_close(const CloseTcpListener&) {
  socket_.close();
  port_.reset();
}

void TcpConnectionListener::accept_waiting() {
  if (!socket_) return;
  auto pool = deps_.get<framework::PeerPool>();
  for (std::size_t i = 0; i < kMaxAcceptsPerTick; ++i) {
    // Failures, "nothing waiting" among them, end this tick's accepting; the next tick tries again.
    auto accepted = accept(socket_);
    if (!accepted || !accepted->has_value()) return;
    Accepted& connection = **accepted;
    const std::string peer = connection.peer.text();
    if (peer.empty()) return;  // neither IPv4 nor IPv6: closed with `connection`
    // Refused connections use up the tick's batch too: with 250 peers and 16 waiting, 6 can join
    // and 10 are closed.
    if (pool->peer_count() >= kMaxConnections) {
      logging::debug(kTcpTarget, "Refused TCP connection from {}: {} connections are open.", peer, kMaxConnections);
      continue;
    }
    logging::info(kTcpTarget, "Received new TCP connection from {}", peer);
    if (!send_threads_) send_threads_ = std::make_shared<SendThreads>(kSendThreadCount);
    auto channel = create_server_channel(std::move(connection.socket), deps_.get<timing::ClockSource>()->clock(),
                                         send_threads_);
    if (!channel) {
      logging::warn(kTcpTarget, "Dropped the TCP connection from {}: {}", peer, channel.error().text);
      continue;
    }
    framework::PeerHandle handle = pool->add_peer(std::move(channel).value());
    context_.raise(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle)), false,
                                            connection.peer.host()});
  }
}

}  // namespace network::tcp
