// Arbitrary bytes from a peer over a real loopback connection, then the peer's close. The first byte picks the
// receiving side (bit 0: the server's channel, else the client's); the rest is what the peer sends. Whatever the
// bytes, the channel hands out whole messages (never a flush marker) and ends with an error, without a crash,
// within a bounded number of calls.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "game/network/codec/messages.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/tcp_test_support.h"

using namespace network::tcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Everything must fit the socket buffers while nobody reads.
  if (size < 1 || size > (64u << 10)) return 0;
  static const Socket listener = testing::listen_loopback();
  static const std::uint16_t port = testing::port_of(listener);

  Socket peer = testing::connect_loopback(port);
  Socket accepted = testing::accept_one(listener);
  std::unique_ptr<framework::MessageStream> channel;
  if (data[0] & 1) {
    channel = create_server_channel(std::move(accepted)).value();
  } else {
    channel = TcpMessageStream::connect_client(std::move(accepted));
  }
  if (!testing::write_all(peer, testing::Bytes(data + 1, data + size))) std::abort();
  shutdown(peer.fd(), SHUT_WR);

  // A message takes at least six bytes; "nothing" comes after a lone marker, or while bytes are in flight.
  std::size_t messages = 0, nothing = 0;
  while (messages <= size / 6 && nothing < 2000) {
    auto r = channel->receive();
    if (!r) return 0;
    if (r->has_value()) {
      if ((*r)->message.is<network::on::ChannelFlushed>()) std::abort();
      ++messages;
      continue;
    }
    ++nothing;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::abort();  // the closed connection never ended
}
