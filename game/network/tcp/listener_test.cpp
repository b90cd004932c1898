// The listener over real loopback sockets.

#include "game/network/tcp/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

// The host opened the port before its server started: the listener takes that socket and accepts on it.
TEST(TcpConnectionListener, TakesTheSocketTheHostOpened) {
  ServerHarness server;
  auto opened = std::make_shared<Socket>(listen_loopback());
  const std::uint16_t port = port_of(*opened);
  {
    auto config = server.context.get_mut<TcpListenerConfig>();
    config->get_mut().port = port;
    config->get_mut().opened = opened;
  }
  logging::Capture capture;
  server.context.run();
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_FALSE(*opened);
  ASSERT_EQ(server.port(), port);
  Socket client = server.connect();
  server.tick();
  EXPECT_EQ(journal.peers.size(), 1u);
}

TEST(TcpConnectionListener, TakesIPv4Only) {
  ServerHarness server;
  auto v6 = resolve("[::1]:" + std::to_string(*server.port()));
  ASSERT_TRUE(v6.has_value());
  EXPECT_FALSE(tcp::connect(v6->front(), std::chrono::seconds(1)).has_value());
  server.tick();
  EXPECT_THAT(journal.peers, IsEmpty());
}

// Counts the region requests each tick takes in.
struct RegionRequests {
  static constexpr auto handlers() { return framework::handlers(&RegionRequests::on_request); }
  void on_request(const framework::FromPeer<::chunk::on::RequestRegions>&) { ++count; }
  std::size_t count = 0;
};

// Three peers flood the server with region requests that decode to far more than their frames; a sound peer sends
// its position reports behind them. Every tick's decoding stays within 256 KiB and one request (each flooder alone
// could make it decode 1 MiB), and nothing of anyone is lost or reordered.
TEST(TcpConnectionListener, FloodingPeersShareOneTicksDecodingBudget) {
  constexpr std::size_t kTickDecodeBound = std::size_t{256} << 10;
  ServerHarness server;
  server.context.flush(framework::InstallSystem::of<RegionRequests>());
  std::vector<Socket> flooders;
  for (int i = 0; i < 3; ++i) flooders.push_back(server.connect());
  Socket sound = server.connect();
  server.tick();
  ASSERT_EQ(journal.peers.size(), 4u);

  ::chunk::RegionSet cells;
  for (int x = -24; x <= 24; x += 4)
    for (int y = -24; y <= 24; y += 4)
      for (int z = -24; z <= 24; z += 4) cells.masks.insert_or_assign({x, y, z}, ~0ull);
  const Bytes request = frame_of(::chunk::on::RequestRegions{8, cells});
  // What one request costs to decode, as the server's stream counts it.
  codec::ReceiveBuffer buffer;
  buffer.append(request);
  codec::FrameReader reader(codec::DecodeLimits::server());
  ASSERT_TRUE(reader.read_message(buffer).value().has_value());
  const std::size_t cost = std::max<std::size_t>(request.size(), reader.last_payload_bytes());
  ASSERT_GT(cost, 4 * request.size()) << "the requests inflate";

  constexpr std::size_t kRequestsPerPeer = 40;
  Bytes flood;
  for (std::size_t i = 0; i < kRequestsPerPeer; ++i) flood.insert(flood.end(), request.begin(), request.end());
  for (const Socket& flooder : flooders) ASSERT_TRUE(write_all(flooder, flood));
  constexpr int kReports = 20;
  Bytes reports;
  for (int i = 0; i < kReports; ++i) {
    const Bytes report = frame_of(update(i));
    reports.insert(reports.end(), report.begin(), report.end());
  }
  ASSERT_TRUE(write_all(sound, reports));

  // Ticks until everything sent was taken, bounded in time rather than in ticks: the bytes cross real sockets.
  const std::size_t expected = flooders.size() * kRequestsPerPeer;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (int tick = 0;
       server.context.get<RegionRequests>()->count < expected && std::chrono::steady_clock::now() < deadline; ++tick) {
    const std::size_t before = server.context.get<RegionRequests>()->count;
    server.tick();
    const std::size_t taken = server.context.get<RegionRequests>()->count - before;
    EXPECT_LE(taken * cost, kTickDecodeBound + cost) << "tick " << tick;
    if (taken == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.context.get<RegionRequests>()->count, expected);
  EXPECT_TRUE(eventually([&] {
    server.tick();
    return journal.updates[journal.peers[3].id().number()].size() >= static_cast<std::size_t>(kReports);
  }));
  std::vector<int> in_order(kReports);
  for (int i = 0; i < kReports; ++i) in_order[i] = i;
  EXPECT_EQ(journal.updates[journal.peers[3].id().number()], in_order);
  EXPECT_EQ(server.peer_count(), 4u);
}

// A sound player reports once a tick while three peers, connected before it, flood with region requests that each
// decode to more than a whole tick's budget: each report is heard at the tick it arrives, or the next.
TEST(TcpConnectionListener, ASoundPlayerIsHeardEveryTickWhilePeersBeforeItFlood) {
  constexpr std::size_t kTickDecodeBound = std::size_t{256} << 10;
  ServerHarness server;
  server.context.flush(framework::InstallSystem::of<RegionRequests>());
  std::vector<Socket> flooders;
  for (int i = 0; i < 3; ++i) flooders.push_back(server.connect());
  Socket sound = server.connect();
  server.tick();
  ASSERT_EQ(journal.peers.size(), 4u);
  const std::uint64_t player = journal.peers[3].id().number();

  ::chunk::RegionSet cells;
  for (int x = -48; x <= 48; x += 4)
    for (int y = -48; y <= 48; y += 4)
      for (int z = -48; z <= 48; z += 4) cells.masks.insert_or_assign({x, y, z}, ~0ull);
  const Bytes request = frame_of(::chunk::on::RequestRegions{8, cells});
  codec::ReceiveBuffer buffer;
  buffer.append(request);
  codec::FrameReader reader(codec::DecodeLimits::server());
  ASSERT_TRUE(reader.read_message(buffer).value().has_value());
  ASSERT_GT(reader.last_payload_bytes(), kTickDecodeBound) << "one request is more than a tick's budget";

  constexpr std::size_t kRequestsPerPeer = 12;
  Bytes flood;
  for (std::size_t i = 0; i < kRequestsPerPeer; ++i) flood.insert(flood.end(), request.begin(), request.end());
  for (const Socket& flooder : flooders) ASSERT_TRUE(write_all(flooder, flood));
  // Ticks are counted from each report's arrival at the server's end of the socket, not from its sending: loopback
  // delivers late on a busy machine.
  const int sound_end = accepted_end_of(sound);
  ASSERT_GE(sound_end, 0);
  const auto send_report = [&](int n) {
    const Bytes report = frame_of(update(n));
    return write_all(sound, report) && arrived(sound_end, report.size());
  };
  // The player's first report finds it among peers not heard yet; it waits at most one turn of the flooders.
  ASSERT_TRUE(send_report(0));
  for (int tick = 0; tick < 8 && journal.updates[player].empty(); ++tick) server.tick();
  ASSERT_EQ(journal.updates[player].size(), 1u);

  constexpr int kReports = 12;
  for (int i = 1; i <= kReports; ++i) {
    ASSERT_TRUE(send_report(i)) << "report " << i << " did not arrive";
    server.tick();
    if (journal.updates[player].size() == static_cast<std::size_t>(i)) server.tick();  // it may wait one more
    EXPECT_EQ(journal.updates[player].size(), static_cast<std::size_t>(i) + 1) << "report " << i;
  }
  EXPECT_LT(server.context.get<RegionRequests>()->count, flooders.size() * kRequestsPerPeer)
      << "the flood lasted through every report";
  EXPECT_EQ(server.peer_count(), 4u);
}

}  // namespace
}  // namespace network::tcp
