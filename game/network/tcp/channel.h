#pragma once
// The two ends' decisions about a message stream, written once over any stream (a TCP connection or an in-process
// channel end):
//
// - `ServerChannel`: every flush that follows a send ends with a `network::on::ChannelFlushed` marker; a flush with
//   nothing sent since the last one writes nothing at all.
// - `ClientChannel`: received messages are held back until the marker of the flush that sent them arrives, then
//   handed out one per `receive`, in order, before the stream is read again; the marker itself is never delivered.
//   Messages held without a marker are capped, so a server that never flushes cannot grow the client without bound.
// - Both give up on a peer that has been silent for longer than the time-out (5 s by default; the silence is
//   counted from the channel's making, and a lone marker is no activity): "The connection timed out.".
// - The server also gives up on a peer that has taken none of the bytes waiting for it for longer than
//   `kSendStallTimeout` (3 s): a peer that does not read holds the server's memory, however often it sends.
// - Given send threads, a server channel frames nothing on the thread that sends to it: sends wait in the channel
//   (the frames they may take at most counted as unsent bytes from the start, so the stream's bound on unsent bytes
//   holds for them too; each is counted so until the stream holds its frame, which it then counts) and each flush
//   hands them over, in order, to be framed, compressed and written out on a send thread, one flush after another.
//   Broadcasts' frames are told apart (`unframed_shared_bytes`): a bound over all peers counts a broadcast's encoding
//   once for all its recipients, and a send to one peer at its frame's bound until the send thread has written the
//   frame (what the send holds till then is its own), then at what the stream holds. A failure there (the socket's, the
//   stall) is returned by the channel's next send or flush. What a channel dropped as a peer had handed over and not
//   yet begun to write out is dropped with it, as the bytes a dropped stream had not yet sent are. A channel whose pool
//   goes away with it (a stopping server's) is finished instead: its send thread writes out what was flushed to it and
//   what its stream still holds, until nothing waits, the stream fails or the stall time-out has passed since the
//   release, whichever comes first, so a peer that does not read holds the stop no longer than that.
//
//   auto channel = std::make_unique<ServerChannel>(std::move(stream));
//   framework::PeerHandle peer = pool->add_peer(std::move(channel));

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/peer.h"
#include "game/network/tcp/message_stream.h"
#include "game/network/tcp/send_threads.h"
#include "game/network/tcp/socket.h"
#include "game/timing/clock.h"

namespace network::tcp {

inline constexpr timing::Duration kConnectionTimeout = timing::Duration::from_secs(5);
inline constexpr std::string_view kTimedOut = "The connection timed out.";
inline constexpr timing::Duration kSendStallTimeout = timing::Duration::from_secs(3);

// Messages (and their sizes, as the stream counts them) a client holds while it waits for a flush marker.
inline constexpr std::size_t kMaxHeldMessages = 4096;
inline constexpr std::size_t kMaxHeldBytes = std::size_t{256} << 20;

using ReceiveResult = base::Result<std::optional<framework::Received>, IoError>;

// The silence rule both ends share: a result that is nothing or an error becomes "The connection timed out."
// once more than the time-out has passed since the last activity.
class SilenceClock {
 public:
  SilenceClock(std::shared_ptr<const timing::Clock> clock, std::optional<timing::Duration> timeout)
      : clock_(std::move(clock)), timeout_(timeout), last_(clock_->now()) {}

  timing::Instant now() const { return clock_->now(); }
  void active(timing::Instant now) { last_ = now; }
  ReceiveResult apply(ReceiveResult result, timing::Instant now) const;

 private:
  std::shared_ptr<const timing::Clock> clock_;
  std::optional<timing::Duration> timeout_;
  timing::Instant last_;
};

class ServerChannel final : public framework::MessageStream {
 public:
  // With `send_threads`, the stream's receiving stays on the caller's thread and its sending moves to them (the
  // stream must allow that, as `TcpMessageStream` does).
  explicit ServerChannel(std::unique_ptr<framework::MessageStream> stream,
                         std::shared_ptr<const timing::Clock> clock = timing::steady_clock(),
                         std::optional<timing::Duration> timeout = kConnectionTimeout,
                         timing::Duration stall_timeout = kSendStallTimeout,
                         std::shared_ptr<SendThreads> send_threads = nullptr);
  ServerChannel(const ServerChannel&) = delete;
  ServerChannel& operator=(const ServerChannel&) = delete;
  ~ServerChannel() override;

  ReceiveResult receive() override;
  base::Result<void, IoError> send(const framework::Message& message) override;
  base::Result<void, IoError> send_shared(const framework::Message& message,
                                          const std::shared_ptr<framework::SharedEncoding>& shared) override;
  // After the flush, fails with "The peer read nothing for ..." once no byte waiting for the peer was taken for
  // longer than the stall time-out.
  base::Result<void, IoError> flush() override;
  // With send threads: what the stream held after its last frame there, and the bounds of the frames waiting for
  // one.
  std::size_t unsent_bytes() const override;
  std::size_t send_buffer_bytes() const override;
  // With send threads: the bounds of the broadcasts' frames waiting for one.
  std::size_t unframed_shared_bytes() const override;
  // Given send threads, what the stream holds framed (its sends waiting for a send thread are not yet the peer's
  // to take).
  std::size_t untaken_bytes() const override;
  void finish_on_release() override { finish_on_release_ = true; }

  // The wrapped stream; with send threads its sending side belongs to them.
  framework::MessageStream& stream() const;

 private:
  struct Outgoing;
  // A send waiting to be framed on a send thread, and the most it may take (its frame's bound and its own size).
  struct Queued {
    framework::Message message;
    std::shared_ptr<framework::SharedEncoding> shared;  // null for a send to this peer alone
    std::size_t bytes = 0;
    std::size_t shared_bytes = 0;  // of `bytes`, a broadcast's frame's bound
  };

  base::Result<void, IoError> queue(const framework::Message& message,
                                    const std::shared_ptr<framework::SharedEncoding>& shared);
  // The failure a send thread met, once it has.
  base::Result<void, IoError> failure() const;

  std::shared_ptr<Outgoing> out_;  // shared with the send thread writing it out
  std::shared_ptr<SendThreads> send_threads_;
  SilenceClock silence_;
  std::vector<Queued> outbox_;  // sent since the last flush, with send threads
  std::size_t outbox_bytes_ = 0;
  std::size_t outbox_shared_bytes_ = 0;
  bool dirty_ = false;
  bool finish_on_release_ = false;
};

class ClientChannel final : public framework::MessageStream {
 public:
  explicit ClientChannel(std::unique_ptr<framework::MessageStream> stream,
                         std::shared_ptr<const timing::Clock> clock = timing::steady_clock(),
                         std::optional<timing::Duration> timeout = kConnectionTimeout)
      : stream_(std::move(stream)), silence_(std::move(clock), timeout) {}

  ReceiveResult receive() override;
  base::Result<void, IoError> send(const framework::Message& message) override;
  base::Result<void, IoError> flush() override;

  framework::MessageStream& stream() const { return *stream_; }
  std::size_t held_messages() const { return held_.size(); }

 private:
  ReceiveResult deliver(timing::Instant now);

  std::unique_ptr<framework::MessageStream> stream_;
  SilenceClock silence_;
  std::deque<framework::Received> held_;
  std::size_t held_bytes_ = 0;
  bool flushed_ = false;
};

// The channels of a TCP connection.
using TcpServerChannel = ServerChannel;
using TcpClientChannel = ClientChannel;

// The server's channel for an accepted connection (the server's decode limits), writing out on `send_threads` when
// given; fails when the socket cannot be prepared, which drops only that connection.
base::Result<std::unique_ptr<TcpServerChannel>, IoError> create_server_channel(
    Socket socket, std::shared_ptr<const timing::Clock> clock = timing::steady_clock(),
    std::shared_ptr<SendThreads> send_threads = nullptr);

}  // namespace network::tcp
