// The sockets layer: resolving texts, peer texts, connecting (refused, timed out, from a chosen local address) and
// accepting without blocking.

#include "game/network/tcp/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/network/tcp/tcp_test_support.h"

namespace network::tcp {
namespace {

using namespace testing;

TEST(Resolve, NumericAddressesAndTheirPeerTexts) {
  const struct {
    const char* text;
    const char* peer;
  } cases[] = {
      {"127.0.0.1:9091", "127.0.0.1:9091"},
      {"[::1]:9091", "[::1]:9091"},
      {"::1:80", "[::1]:80"},  // the last colon separates the port
      {"127.0.0.1:0", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    auto addresses = resolve(c.text);
    ASSERT_TRUE(addresses.has_value()) << c.text;
    EXPECT_EQ(addresses->front().text(), c.peer) << c.text;
  }
}

// The cases cover a missing colon, an empty port, an empty host, a port that is no number, 65536
// (one above the largest 16-bit port), six digits, and brackets around nothing.
TEST(Resolve, TextsThatNameNoAddress) {
  for (const char* text :
       {"127.0.0.1", "127.0.0.1:", ":9091", "127.0.0.1:port", "127.0.0.1:65536", "127.0.0.1:123456", "[]:80"}) {
    auto addresses = resolve(text);
    ASSERT_FALSE(addresses.has_value()) << text;
    EXPECT_EQ(addresses.error().text, kAddressNotFound) << text;
  }
}

TEST(Connect, RefusedWhereNothingListens) {
  const std::uint16_t port = port_of(listen_loopback());  // closed again at once
  auto socket = connect(SocketAddress::loopback(port), std::chrono::seconds(1));
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().text, "Connection refused");
}

TEST(Connect, GivesUpAfterItsTimeOutWhenTheListenerTakesNoMore) {
  // A listener whose queue is full drops further handshakes, so the last connect never completes.
  auto listener = listen(SocketAddress::loopback(0), 0).value();
  const SocketAddress address = SocketAddress::loopback(port_of(listener));
  std::vector<Socket> queued;
  std::optional<IoError> error;
  // How many connections fit a queue of backlog 0 is the system's choice, so the loop runs to the
  // first failure, with eight tries as its bound. Only the failing try should wait out its 200 ms.
  for (int i = 0; i < 8 && !error; ++i) {
    auto socket = connect(address, std::chrono::milliseconds(200));
    if (socket)
      queued.push_back(std::move(socket).value());
    else
      error = socket.error();
  }
  // Stops the test here when all eight connected, since reading an empty optional below would be
  // undefined.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, IoErrorKind::timed_out);
  EXPECT_EQ(error->text, "Connection timed out");
}

TEST(Connect, FromAChosenLocalAddressArrivesFromIt) {
  Socket listener = listen_loopback();
  // Any 127.x.y.z is this machine's: a load run's players each come from one of their own.
  auto client = connect(SocketAddress::loopback(port_of(listener)), std::chrono::seconds(5),
                        SocketAddress::ipv4(0x7F000105u, 0));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  EXPECT_EQ(local_address(*client).value().host(), "127.0.1.5");
  ASSERT_TRUE(eventually([&] {
    auto accepted = accept(listener);
    // An error and an empty queue both count as "not yet" and are tried again, because accept does
    // not wait for the connection to arrive.
    if (!accepted || !accepted->has_value()) return false;
    EXPECT_EQ((*accepted)->peer.host(), "127.0.1.5");
    return true;
  }));
}

TEST(Accept, NothingWaitingIsNoErrorAndAConnectionComesWithItsPeer) {
  Socket listener = listen_loopback();
  auto none = accept(listener);
  // The outer result tells success from failure, the inner optional whether a connection was
  // waiting.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  Socket client = connect_loopback(port_of(listener));
  ASSERT_TRUE(eventually([&] {
    auto accepted = accept(listener);
    if (!accepted || !accepted->has_value()) return false;
    // The listener's peer is the client's own local end, so the texts must agree in the port too.
    EXPECT_EQ((*accepted)->peer.text(), local_address(client).value().text());
    return true;
  }));
}

TEST(Socket, MovingHandsOverTheDescriptorAndDroppingClosesIt) {
  Connection c = connect_pair();
  Socket moved = std::move(c.server);
  EXPECT_FALSE(static_cast<bool>(c.server));
  // Assigning an empty socket drops the descriptor `moved` held, which the client sees as its peer
  // closing.
  moved = Socket();
  EXPECT_TRUE(closed_by_peer(c.client));
}

}  // namespace
}  // namespace network::tcp
