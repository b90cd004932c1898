#pragma once
// A server context for listener tests: the clock source with a manual clock, the listener on loopback and a
// recording system that takes every announced peer (unless told not to) and notes what the pool reports.

#include <map>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/listener.h"
#include "game/network/tcp/tcp_test_support.h"
#include "game/timing/clock.h"
#include "game/timing/frame_time.h"

namespace network::tcp::testing {

struct Journal {
  bool take_peers = true;
  std::vector<framework::PeerHandle> peers;  // taken, in announcement order
  std::vector<std::string> lines;
  std::map<std::uint64_t, std::vector<int>> updates;  // UpdatePlayer x by sender
  std::map<std::uint64_t, framework::IoError> gone;
  int changes = 0;
};
inline Journal journal;

class Recorder {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(&Recorder::on_connected, &Recorder::on_disconnected, &Recorder::on_update,
                               &Recorder::on_changed);
  }
  explicit Recorder(Dependencies) {}

  void on_connected(const framework::PeerConnected& connected) {
    if (!journal.take_peers) return;
    journal.peers.push_back(connected.peer.take("Connection handle was already taken."));
    journal.lines.push_back("connected " + framework::to_string(journal.peers.back().id()));
  }
  void on_disconnected(const framework::PeerDisconnected& gone) {
    journal.lines.push_back("gone " + framework::to_string(gone.peer) + ": " + gone.error.text);
    journal.gone[gone.peer.number()] = gone.error;
  }
  void on_update(const framework::FromPeer<entity::player::notify::UpdatePlayer>& update) {
    journal.updates[update.sender.number()].push_back(update.message->transform.position.x);
  }
  void on_changed(const TcpListenerConfigChanged&) { ++journal.changes; }
};

class ServerHarness {
 public:
  ServerHarness() {
    journal = Journal{};
    context.flush(framework::InstallSystem::of<timing::ClockSource>());
    context.get_mut<timing::ClockSource>()->set_clock(clock);
    context.flush(framework::InstallSystem::of<TcpListenerConfig>());
    context.get_mut<TcpListenerConfig>()->get_mut().address = 0x7F000001u;  // loopback only in tests
    context.flush(framework::InstallSystem::of<Recorder>(), framework::InstallSystem::of<TcpConnectionListener>());
  }

  void set_port(std::uint16_t port) { context.get_mut<TcpListenerConfig>()->get_mut().port = port; }
  std::optional<std::uint16_t> port() { return context.get<TcpConnectionListener>()->port(); }
  // One server tick's network work: accept, receive, flush.
  void tick() { context.flush(timing::Tick{}, framework::ReceiveFromPeers{}, framework::FlushPeers{}); }
  std::size_t peer_count() { return context.get<framework::PeerPool>()->peer_count(); }
  Socket connect() { return connect_loopback(*port()); }

  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context context;
};

}  // namespace network::tcp::testing
