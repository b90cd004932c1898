// The listener over real loopback sockets.

#include "game/network/tcp/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "game/network/tcp/listener_test_support.h"

namespace network::tcp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;

std::string connection_line(const Socket& client) {
  return "Received new TCP connection from " + local_address(client).value().text();
}

// A port that was free a moment ago.
std::uint16_t free_port() { return port_of(listen_loopback()); }

TEST(TcpConnectionListener, ConnectionsWaitingAtATickAreAllAcceptedInOrder) {
  ServerHarness server;
  Socket first = server.connect();
  Socket second = server.connect();
  logging::Capture capture;
  server.tick();
  EXPECT_THAT(capture.lines(),
              ElementsAre(logging::Line{logging::Level::info, "network::tcp", connection_line(first)},
                          logging::Line{logging::Level::info, "network::tcp", connection_line(second)}));
  ASSERT_EQ(journal.peers.size(), 2u);
  EXPECT_LT(journal.peers[0].id().number(), journal.peers[1].id().number());
  EXPECT_EQ(server.peer_count(), 2u);
}

TEST(TcpConnectionListener, TickWithNothingWaitingDoesNothing) {
  ServerHarness server;
  logging::Capture capture;
  server.tick();
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_THAT(journal.lines, IsEmpty());
}

TEST(TcpConnectionListener, PeerThatNobodyTakesIsClosed) {
  ServerHarness server;
  journal.take_peers = false;
  Socket client = server.connect();
  server.tick();
  server.tick();  // the pool's next pass after the announcement
  EXPECT_EQ(server.peer_count(), 0u);
  ASSERT_EQ(journal.gone.size(), 1u);
  EXPECT_EQ(journal.gone.begin()->second.text, framework::kAbortedByLocalPeer);
  EXPECT_TRUE(closed_by_peer(client));
}

TEST(TcpConnectionListener, PortSetTwiceChangesOnceAndBindsTheLast) {
  ServerHarness server;
  const std::uint16_t first = free_port();
  const std::uint16_t last = free_port();
  server.set_port(first);
  server.set_port(last);
  server.context.run();
  EXPECT_EQ(journal.changes, 1);
  EXPECT_EQ(server.port(), last);
  Socket client = server.connect();
  server.tick();
  EXPECT_EQ(journal.peers.size(), 1u);
}

TEST(TcpConnectionListener, SamePortBindsAgainWhileItsConnectionsStayOpen) {
  ServerHarness server;
  const std::uint16_t port = free_port();
  server.set_port(port);
  server.context.run();
  Socket client = server.connect();
  server.tick();
  logging::Capture capture;
  server.set_port(port);
  server.context.run();
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.peer_count(), 1u);  // accepted connections belong to the pool
}

TEST(TcpConnectionListener, PortInUseIsLoggedAndTheServerRunsOn) {
  ServerHarness server;
  Socket taken = listen_loopback();
  logging::Capture capture;
  server.set_port(port_of(taken));
  server.context.run();
  EXPECT_THAT(capture.lines(), ElementsAre(logging::Line{logging::Level::error, "network::tcp",
                                                         "Failed to bind to socket. Address already in use"}));
  EXPECT_EQ(server.port(), std::nullopt);
  server.tick();
  EXPECT_THAT(journal.lines, IsEmpty());
}

TEST(TcpConnectionListener, TakesIPv4Only) {
  ServerHarness server;
  auto v6 = resolve("[::1]:" + std::to_string(*server.port()));
  ASSERT_TRUE(v6.has_value());
  EXPECT_FALSE(tcp::connect(v6->front(), std::chrono::seconds(1)).has_value());
  server.tick();
  EXPECT_THAT(journal.peers, IsEmpty());
}

}  // namespace
}  // namespace network::tcp
