// One server context and sixteen client contexts, each on its own thread, over loopback: every client's updates
// are echoed back in order, and nothing is shared between threads but sockets and the message registry.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/listener.h"
#include "game/network/tcp/tcp_test_support.h"
#include "game/timing/clock.h"
#include "game/timing/frame_time.h"

namespace network::tcp {
namespace {

using ::chunk::on::SetProvokingRadius;
using entity::player::notify::UpdatePlayer;

constexpr int kClients = 16;
constexpr int kRounds = 150;
// Only a failing run waits this long: an instrumented build on a busy machine echoes every round in tens of seconds.
constexpr auto kDeadline = std::chrono::seconds(60 * base::kTimeScale);

// Keeps every announced peer and answers each update with a radius of the update's x.
class Echo {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() {
    return framework::handlers(&Echo::on_connected, &Echo::on_update, &Echo::on_disconnected);
  }
  Echo(framework::ContextHandle context, Dependencies) : context_(std::move(context)) {}

  void on_connected(const framework::PeerConnected& connected) {
    peers_.push_back(connected.peer.take("Connection handle was already taken."));
  }
  void on_update(const framework::FromPeer<UpdatePlayer>& update) {
    const auto radius = static_cast<std::uint32_t>(update.message->transform.position.x);
    context_.raise(framework::SendToPeer{framework::Message::make(SetProvokingRadius{radius}), {update.sender}});
  }
  void on_disconnected(const framework::PeerDisconnected&) { ++disconnected; }

  int disconnected = 0;

 private:
  framework::ContextHandle context_;
  std::vector<framework::PeerHandle> peers_;
};

class Radii {
 public:
  static constexpr auto handlers() { return framework::handlers(&Radii::on_radius, &Radii::on_disconnected); }
  void on_radius(const framework::FromPeer<SetProvokingRadius>& radius) {
    got.push_back(static_cast<int>(radius.message->radius));
  }
  void on_disconnected(const framework::PeerDisconnected& gone) { error = gone.error.text; }
  std::vector<int> got;
  std::string error;
};

TEST(TcpStress, SixteenClientContextsAgainstOneServerContext) {
  std::atomic<bool> stop{false};
  std::promise<std::uint16_t> port_promise;
  std::thread server([&] {
    framework::Context context;
    // Clocks stand still on both sides: a thread starved for seconds under the sanitizer is no silent peer.
    context.flush(framework::InstallSystem::of<timing::ClockSource>());
    context.get_mut<timing::ClockSource>()->set_clock(std::make_shared<timing::ManualClock>());
    context.flush(framework::InstallSystem::of<TcpListenerConfig>());
    context.get_mut<TcpListenerConfig>()->get_mut().address = 0x7F000001u;
    context.flush(framework::InstallSystem::of<Echo>(), framework::InstallSystem::of<TcpConnectionListener>());
    port_promise.set_value(context.get<TcpConnectionListener>()->port().value_or(0));
    // Serves until every client is done, however late a busy machine starts one (an instrumented thread can wait
    // minutes for its first turn): each client bounds its own wait.
    while (!stop.load()) {
      context.flush(timing::Tick{}, framework::ReceiveFromPeers{}, framework::FlushPeers{});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::uint16_t port = port_promise.get_future().get();
  ASSERT_NE(port, 0);

  std::vector<std::vector<int>> results(kClients);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      framework::Context context;
      context.flush(framework::InstallSystem::of<framework::PeerPool>(), framework::InstallSystem::of<Radii>());
      framework::PeerHandle server_peer = context.get<framework::PeerPool>()->add_peer(
          TcpMessageStream::connect_client(testing::connect_loopback(port), std::make_shared<timing::ManualClock>()));
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      int sent = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t got = context.get<Radii>()->got.size();
        if (got == kRounds || !context.get<Radii>()->error.empty()) break;
        // Up to four updates in flight.
        if (sent < kRounds && sent < static_cast<int>(got) + 4) {
          context.flush(
              framework::SendToPeer{framework::Message::make(testing::update(c * 1000 + sent)), {server_peer.id()}});
          ++sent;
        }
        context.flush(framework::FlushPeers{}, framework::ReceiveFromPeers{});
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      results[static_cast<std::size_t>(c)] = context.get<Radii>()->got;
      errors[static_cast<std::size_t>(c)] = context.get<Radii>()->error;
    });
  }
  for (auto& client : clients) client.join();
  stop.store(true);
  server.join();

  for (int c = 0; c < kClients; ++c) {
    std::vector<int> expected;
    for (int i = 0; i < kRounds; ++i) expected.push_back(c * 1000 + i);
    EXPECT_EQ(results[static_cast<std::size_t>(c)], expected) << "client " << c;
    EXPECT_EQ(errors[static_cast<std::size_t>(c)], "") << "client " << c;
  }
}

}  // namespace
}  // namespace network::tcp
