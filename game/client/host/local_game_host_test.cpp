#include "game/client/host/local_game_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/log.h"
#include "fmt/format.h"
#include "game/network/tcp/socket.h"

namespace client::host {
namespace {

using administration::notify::StopServer;
using administration::on::ServerStopped;

constexpr std::uint32_t kLoopback = 0x7F000001u;

// A loopback listener holding a port the system picked.
network::tcp::Socket hold_a_port() {
  auto holder = network::tcp::listen(network::tcp::SocketAddress::loopback(0), 1);
  EXPECT_TRUE(holder);
  return holder ? std::move(holder).value() : network::tcp::Socket();
}
std::uint16_t port_of(const network::tcp::Socket& socket) { return network::tcp::local_address(socket)->port(); }

int unrequested_warnings(const logging::Capture& capture) {
  int count = 0;
  for (const logging::Line& line : capture.lines())
    if (line.level == logging::Level::warn && line.message == kStoppedUnrequested) ++count;
  return count;
}

// The host with no server thread: the test keeps the server's end of the administrator channel and plays the
// server on it.
class HostTest : public testing::Test {
 protected:
  HostTest() {
    context.flush(framework::InstallSystem::of<LocalGameHost>());
    context.get_mut<LocalGameHost>()->set_launcher(
        [this](server::ServerStartParameters parameters) { launched.push_back(std::move(parameters)); });
    context.get_mut<LocalGameHost>()->set_tcp_address(kLoopback);
  }

  HostState state() const { return context.get<LocalGameHost>()->state(); }
  framework::MessageStream& server_end() { return *launched.back().admin_stream; }
  void start() {
    context.get_mut<LocalGameHost>()->start({}, std::nullopt).value();
    context.run();
  }
  void request_stop() {
    context.get_mut<LocalGameHost>()->request_stop();
    context.run();
  }
  // One frame's network phase as far as the host is concerned.
  void frame() { context.flush(framework::ReceiveFromPeers{}, framework::FlushPeers{}); }
  // The fake server reports its stop.
  void server_says_stopped() {
    ASSERT_TRUE(server_end().send(framework::Message::make(ServerStopped{})).has_value());
    ASSERT_TRUE(server_end().flush().has_value());
  }
  // Another peer (a player's channel, say) sends ServerStopped.
  void stranger_says_stopped() {
    auto [ours, theirs] = framework::create_channel_pair();
    strangers.push_back(context.get<framework::PeerPool>()->add_peer(std::move(ours)));
    ASSERT_TRUE(theirs->send(framework::Message::make(ServerStopped{})).has_value());
    ASSERT_TRUE(theirs->flush().has_value());
    frame();
    stranger_ends.push_back(std::move(theirs));
  }
  std::vector<std::string> received_by_server() {
    std::vector<std::string> names;
    for (;;) {
      auto received = server_end().receive();
      if (!received || !*received) return names;
      names.emplace_back((*received)->message.type_name());
    }
  }

  framework::Context context;
  std::vector<server::ServerStartParameters> launched;
  std::vector<framework::PeerHandle> strangers;
  std::vector<std::unique_ptr<framework::MessageStream>> stranger_ends;
};

TEST_F(HostTest, StartHandsTheServerItsStartValues) {
  auto slot = std::make_shared<kestrine::WorkSlot>();
  const kestrine::Context server_world = kestrine::Context::create();
  {
    auto resources = context.get_mut<hal::HostResources>();
    resources->get_mut().server_context = server_world;
    resources->get_mut().server_work_slot = slot;
  }
  EXPECT_FALSE(context.get<LocalGameHost>()->is_running());
  std::uint16_t port = 0;
  {
    network::tcp::Socket was_free = hold_a_port();
    port = port_of(was_free);
  }
  const framework::PeerId admin =
      context.get_mut<LocalGameHost>()->start(generation_manager::TerrainGenerator::Flat{}, port).value();
  ASSERT_EQ(launched.size(), 1u);
  const server::ServerStartParameters& parameters = launched.back();
  EXPECT_EQ(parameters.generator.mode(), 1);
  EXPECT_TRUE(parameters.data_context == server_world);
  EXPECT_EQ(parameters.worker_pool, slot);
  EXPECT_EQ(parameters.tcp_port, std::optional<std::uint16_t>(port));
  // The port is already open, on the host's address, for the server's listener to take.
  ASSERT_TRUE(parameters.tcp_socket);
  EXPECT_EQ(port_of(parameters.tcp_socket), port);
  EXPECT_EQ(parameters.tcp_address, kLoopback);
  EXPECT_TRUE(network::tcp::connect(network::tcp::SocketAddress::loopback(port), std::chrono::seconds(1)));
  EXPECT_NE(parameters.admin_stream, nullptr);
  EXPECT_EQ(state(), HostState::Running);
  EXPECT_TRUE(context.get<LocalGameHost>()->is_running());
  EXPECT_EQ(context.get<LocalGameHost>()->admin_peer(), admin);
  EXPECT_TRUE(context.get<framework::PeerPool>()->contains(admin));
}

// Another listener holds the port: the reason is the player's, and nothing starts.
TEST_F(HostTest, APortThatCannotBeOpenedStartsNothing) {
  const network::tcp::Socket holder = hold_a_port();
  const std::uint16_t port = port_of(holder);
  auto started = context.get_mut<LocalGameHost>()->start({}, port);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), fmt::format("Could not open the world to TCP on port {}: Address already in use", port));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(state(), HostState::Idle);
  EXPECT_EQ(context.get<framework::PeerPool>()->peer_count(), 0u);
  // Not open to TCP, the same host starts.
  start();
  EXPECT_EQ(state(), HostState::Running);
}

TEST_F(HostTest, ARequestedStopEndsWithTheServersConfirmation) {
  logging::Capture capture;
  start();
  request_stop();
  EXPECT_EQ(state(), HostState::Stopping);
  EXPECT_TRUE(context.get<LocalGameHost>()->is_running());  // the menu keeps waiting
  EXPECT_TRUE(received_by_server().empty());                // nothing leaves before the frame's flush
  frame();
  EXPECT_THAT(received_by_server(), testing::ElementsAre("administration::notify::StopServer"));
  EXPECT_EQ(state(), HostState::Stopping);

  const framework::PeerId admin = context.get<LocalGameHost>()->admin_peer();
  server_says_stopped();
  frame();
  EXPECT_EQ(state(), HostState::Idle);
  EXPECT_FALSE(context.get<LocalGameHost>()->admin_peer());
  // The pool closes the released channel at its next receive.
  frame();
  EXPECT_FALSE(context.get<framework::PeerPool>()->contains(admin));
  EXPECT_EQ(unrequested_warnings(capture), 0);
  // And a new game can start.
  start();
  EXPECT_EQ(state(), HostState::Running);
}

TEST_F(HostTest, ServerStoppedFromAnotherPeerIsIgnoredInEveryState) {
  logging::Capture capture;
  stranger_says_stopped();
  EXPECT_EQ(state(), HostState::Idle);
  start();
  stranger_says_stopped();
  EXPECT_EQ(state(), HostState::Running);
  request_stop();
  stranger_says_stopped();
  EXPECT_EQ(state(), HostState::Stopping);
  // A PeerDisconnected of another peer changes nothing either.
  stranger_ends.clear();
  frame();
  EXPECT_EQ(state(), HostState::Stopping);
  EXPECT_EQ(unrequested_warnings(capture), 0);
}

// Every end of the server's thread returns to Idle; only one nobody asked for is warned of.
TEST_F(HostTest, EveryEndReturnsToIdleWarningOnlyOfAnUnrequestedOne) {
  enum class End { stopped_while_running, channel_lost_while_running, channel_lost_while_stopping };
  struct Case {
    End end;
    int warnings;
  };
  for (const auto [end, warnings] : {Case{End::stopped_while_running, 1}, Case{End::channel_lost_while_running, 1},
                                      Case{End::channel_lost_while_stopping, 0}}) {
    SCOPED_TRACE(static_cast<int>(end));
    logging::Capture capture;
    start();
    if (end == End::channel_lost_while_stopping) request_stop();
    if (end == End::stopped_while_running) {
      // A fatal error: the server says it stopped and then its thread drops the channel.
      server_says_stopped();
    }
    launched.back().admin_stream.reset();
    frame();
    frame();
    EXPECT_EQ(state(), HostState::Idle);
    EXPECT_FALSE(context.get<LocalGameHost>()->admin_peer());
    EXPECT_EQ(unrequested_warnings(capture), warnings);
  }
}

TEST_F(HostTest, MisuseStops) {
  struct Case {
    const char* what;
    int stops_before;  // 0: in Idle, 1: in Running, 2: in Stopping
    bool start_again;  // else request_stop
    const char* message;
  };
  const Case cases[] = {
      {"start while running", 1, true, "Cannot start a new game when one was already running."},
      {"start while stopping", 2, true, "Cannot start a new game when one was already running."},
      {"stop while idle", 0, false, "The server was already stopped."},
      {"stop while stopping", 2, false, "The server was already stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          if (c.stops_before >= 1) start();
          if (c.stops_before >= 2) request_stop();
          auto host = context.get_mut<LocalGameHost>();
          if (c.start_again) {
            host->start({}, std::nullopt).value();
          } else {
            host->request_stop();
          }
        },
        c.message);
  }
}

TEST_F(HostTest, DroppingTheHostWithAGameRunningLetsTheChannelGo) {
  start();
  framework::MessageStream& server = server_end();
  context.flush(framework::UninstallSystem::of<LocalGameHost>());
  EXPECT_FALSE(context.contains<LocalGameHost>());
  EXPECT_FALSE(context.contains<framework::PeerPool>());
  // The server sees its administrator go, and no stop request.
  auto received = server.receive();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().text, framework::kChannelClosed);
}

}  // namespace
}  // namespace client::host
