#include "game/client/host/local_game_host.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "fmt/format.h"
#include "game/network/tcp/listener.h"

namespace client::host {

void launch_detached_server(server::ServerStartParameters parameters) {
  // The client learns of the thread's end only through ServerStopped; it keeps no handle to it. A thread the system
  // refuses is a stop with the reason, not an uncaught exception.
  try {
    std::thread(server::run_server, std::move(parameters)).detach();
  } catch (const std::system_error& error) {
    base::fatal(fmt::format("Could not start the server thread: {}", error.what()));
  }
}

LocalGameHost::LocalGameHost(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {}

LocalGameHost::~LocalGameHost() { admin_peer_.release(); }

base::Result<framework::PeerId, std::string> LocalGameHost::start(generation_manager::TerrainGenerator generator,
                                                                  std::optional<std::uint16_t> tcp_port) {
  if (state_ != HostState::Idle) base::fatal(kAlreadyRunning);
  server::ServerStartParameters parameters;
  if (tcp_port) {
    // Opened here rather than on the server thread, so that a port the system refuses reaches the player before
    // a game starts, and the server's listener takes the open socket.
    auto socket = network::tcp::listen(network::tcp::SocketAddress::ipv4(tcp_address_, *tcp_port),
                                       network::tcp::kListenBacklog);
    if (!socket) return base::Err(fmt::format(kTcpOpenFailed, *tcp_port, socket.error().text));
    parameters.tcp_socket = std::move(socket).value();
    parameters.tcp_address = tcp_address_;
  }
  auto [client_end, server_end] = framework::create_channel_pair();
  parameters.admin_stream = std::move(server_end);
  parameters.generator = std::move(generator);
  {
    auto resources = deps_.get<hal::HostResources>();
    parameters.data_context = resources->get().server_context;
    parameters.worker_pool = resources->get().server_work_slot;
  }
  parameters.tcp_port = tcp_port;
  launcher_(std::move(parameters));
  admin_peer_ = deps_.get<framework::PeerPool>()->add_peer(std::move(client_end));
  state_ = HostState::Running;
  return admin_peer_.id();
}

void LocalGameHost::request_stop() {
  if (state_ != HostState::Running) base::fatal(kAlreadyStopped);
  context_.raise(
      framework::SendToPeer{framework::Message::make(administration::notify::StopServer{}), {admin_peer_.id()}});
  state_ = HostState::Stopping;
}

void LocalGameHost::on_server_stopped(const framework::FromPeer<administration::on::ServerStopped>& stopped) {
  if (state_ == HostState::Idle || stopped.sender != admin_peer_.id()) return;
  if (state_ == HostState::Running) logging::warn(kLogTarget, "{}", kStoppedUnrequested);
  end_game();
}

void LocalGameHost::on_peer_disconnected(const framework::PeerDisconnected& disconnected) {
  if (state_ == HostState::Idle || disconnected.peer != admin_peer_.id()) return;
  // While Stopping the server was asked to go: its channel closing before the confirmation reached us is no news.
  if (state_ == HostState::Running) logging::warn(kLogTarget, "{}", kStoppedUnrequested);
  end_game();
}

void LocalGameHost::end_game() {
  admin_peer_.release();
  state_ = HostState::Idle;
}

}  // namespace client::host
