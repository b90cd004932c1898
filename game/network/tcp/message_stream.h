#pragma once
// One TCP connection as a stream of framed messages. Sends frame into a write buffer; flush writes it out in pieces
// of 64,000 bytes, and whatever the socket will not take yet waits, in order, ahead of everything newer, in blocks
// of at least 1 MiB (a large write buffer is handed over itself; none is copied into one buffer that grows by
// doubling), each freed whole as soon as it is sent. Receiving reads only until one whole frame is there, so the
// receive buffer never holds more than one largest accepted frame plus one read piece. Nothing blocks.
//
// The peer is outside input and may be slow or hostile: frames are refused by the codec's limits before they are
// buffered, bytes waiting to be sent are capped, and a peer that closes its side ends the connection once the whole
// frames it sent have been handed out.
//
// This stream has no channel decisions of its own (no flush marker, no holding, no time-out): wrap it with
// `ServerChannel` or `ClientChannel` (game/network/tcp/channel.h), as `create_server_channel` and `connect_client`
// do.
//
// Receiving and sending share nothing but the socket and the read-only registry: one thread may receive while
// another sends, frames and flushes (the server's channels write out on their send threads). Each side stays on
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "framework/peer.h"
#include "game/network/codec/frame.h"
#include "game/network/tcp/socket.h"
#include "game/timing/clock.h"

namespace network::tcp {

class ServerChannel;
class ClientChannel;

inline constexpr std::size_t kSendChunkSize = 64000;
inline constexpr std::size_t kReceivePieceSize = 8192;
// Bytes framed and not yet taken by the socket, per connection: a peer that stops reading is dropped past this.
inline constexpr std::size_t kMaxUnsentBytes = std::size_t{64} << 20;

inline constexpr std::string_view kNodelayFailed = "Failed to set stream to nodelay mode. ";
inline constexpr std::string_view kNonblockingFailed = "Failed to set stream to nonblocking mode. ";
inline constexpr std::string_view kPeerClosed = "The peer closed the connection.";

// The error of a peer for which more than `kMaxUnsentBytes` wait: `unsent` of them.
IoError not_reading(std::size_t unsent);

class TcpMessageStream final : public framework::MessageStream {
 public:
  // Prepares an accepted or connected socket (no Nagle delay, non-blocking); fails with the texts above followed
  // by the system's error.
  static base::Result<std::unique_ptr<TcpMessageStream>, IoError> create(Socket socket, codec::DecodeLimits limits);

  // The client's channel over a connected socket; failing to prepare the client's own socket is fatal.
  static std::unique_ptr<ClientChannel> connect_client(
      Socket socket, std::shared_ptr<const timing::Clock> clock = timing::steady_clock());

  // One whole frame as a message (Received::bytes is its whole frame, or its decoded payload where that is larger),
  // nothing while its bytes have not all arrived, or an error. A peer that has closed its side gets "The peer
  // closed the connection." (unexpected end of file) once every whole frame before the close has been taken.
  base::Result<std::optional<framework::Received>, IoError> receive() override;
  // Frames the message into the write buffer; nothing reaches the socket before the next flush.
  base::Result<void, IoError> send(const framework::Message& message) override;
  // The same frame; the first recipient of a shared send frames it and leaves the frame's bytes in `shared`, the
  // others copy them instead of encoding and compressing it again.
  base::Result<void, IoError> send_shared(const framework::Message& message,
                                          const std::shared_ptr<framework::SharedEncoding>& shared) override;
  // The most bytes the message's frame may take (its payload is encoded, not compressed, to count it).
  base::Result<std::size_t, IoError> send_bound(const framework::Message& message) const override;
  // Writes out the write buffer, then as much of the pending-send buffer as the socket takes.
  base::Result<void, IoError> flush() override;

  // What the stream holds: bytes received and not yet taken, framed and not yet written, and waiting to be sent.
  std::size_t received_bytes() const { return receive_.size(); }
  std::size_t unsent_bytes() const override { return write_.size() + pending_bytes_; }
  // The memory held for bytes that wait: the write buffer while it holds any, and the blocks of what waits. An empty
  // write buffer keeps up to 1 MiB for the next flush whether or not the peer reads; a price of every connection,
  // it is left out, or a server's sound players would add up to its bound over all of them without anything
  // waiting.
  std::size_t send_buffer_bytes() const override {
    return (write_.empty() ? 0 : write_.capacity()) + pending_capacity_;
  }
  std::size_t pending_send_bytes() const { return pending_bytes_; }
  // Bytes the socket has taken in and handed over since the stream was made: what the connection really costs,
  // flush markers and frame headers included (load runs count a client's traffic by them).
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  const Socket& socket() const { return socket_; }

 private:
  TcpMessageStream(Socket socket, codec::DecodeLimits limits);

  // Makes the write buffer's bytes from `sent` on wait behind what already waits.
  void hand_over(std::size_t sent);
  base::Result<void, IoError> drain_pending();
  // Reads one piece; false when nothing was waiting.
  base::Result<bool, IoError> read_piece();
  base::Result<void, IoError> check_unsent() const;

  Socket socket_;
  std::vector<std::uint8_t> write_;
  codec::ReceiveBuffer receive_;
  // Framed bytes the socket would not take yet, oldest first; `pending_sent_` of the first are already sent.
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t pending_sent_ = 0;
  std::size_t pending_bytes_ = 0;     // unsent bytes in `pending_`
  std::size_t pending_capacity_ = 0;  // the memory of `pending_`'s buffers
  const codec::MessageRegistry& registry_;
  codec::FrameReader reader_;
  std::size_t taken_ = 0;  // bytes of the frame being read already taken from the receive buffer
  bool peer_closed_ = false;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace network::tcp
