/*
 * Moves framed messages over one non-blocking socket. Incoming bytes go from recv into receive_,
 * where the reader looks for a whole frame, and the socket is read again just when the buffer
 * yields none. Outgoing frames gather in write_ until flush sends them; what the socket refuses
 * moves to pending_, which drain_pending works off from the front. The counters beside pending_
 * must change together with it, since the unsent cap and the reported memory are computed from
 * them. A full socket counts as success, so a later flush has to carry on.
 */
#include "game/network/tcp/message_stream.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "game/network/tcp/channel.h"

namespace network::tcp {

namespace {

// The most one send call is handed.
constexpr std::size_t kMaxSendCall = INT_MAX;
// A write buffer that grew past this for one large flush gives its memory back afterwards: what a stream holds for
// sending counts against the server's bound over all peers.
constexpr std::size_t kKeptWriteCapacity = std::size_t{1} << 20;
// What waits is held in blocks of at least this much: the allocator hands large blocks back to the system whole once
// they are freed, where many smaller ones would share its pages with memory that lives on.
constexpr std::size_t kWaitingBlockBytes = std::size_t{1} << 20;

}  // namespace

TcpMessageStream::TcpMessageStream(Socket socket, codec::DecodeLimits limits)
    : socket_(std::move(socket)), registry_(codec::MessageRegistry::instance()), reader_(limits) {}

base::Result<std::unique_ptr<TcpMessageStream>, IoError> TcpMessageStream::create(Socket socket,
                                                                                  codec::DecodeLimits limits) {
  if (auto r = set_nodelay(socket); !r) {
    return base::Err(IoError{r.error().kind, std::string(kNodelayFailed) + r.error().text});
  }
  // Without this, recv and send would block the calling thread where the loops below expect
  // EAGAIN.
  if (auto r = set_nonblocking(socket); !r) {
    return base::Err(IoError{r.error().kind, std::string(kNonblockingFailed) + r.error().text});
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<TcpMessageStream>(new TcpMessageStream(std::move(socket), limits));
}

std::unique_ptr<ClientChannel> TcpMessageStream::connect_client(Socket socket,
                                                                std::shared_ptr<const timing::Clock> clock) {
  auto stream = create(std::move(socket), codec::DecodeLimits::client());
  if (!stream) base::fatal(stream.error().text);
  return std::make_unique<ClientChannel>(std::move(stream).value(), std::move(clock));
}

// ---- receiving ----

base::Result<std::optional<framework::Received>, IoError> TcpMessageStream::receive() {
  for (;;) {
    const std::size_t before = receive_.size();
    auto read = reader_.read_message(receive_);
    // The reader may take a frame's first bytes in one call and the rest in a later one, so the
    // difference is summed across calls: 6 bytes now and 94 later make a frame of 100. If that
    // frame decoded to 5,000 bytes, it counts 5,000.
    taken_ += before - receive_.size();
    if (!read) return base::Err(std::move(read).error());
    if (read->has_value()) {
      // A frame that inflates counts what it decoded to, so a peer's share of a pass bounds the work it causes.
      const std::size_t size = std::max<std::size_t>(taken_, reader_.last_payload_bytes());
      framework::Received received{codec::share(std::move(**read)), size};
      taken_ = 0;
      return std::optional<framework::Received>(std::move(received));
    }
    // Checked after the buffer was tried, so whole frames received before the close still come out
    // first. A half frame left over is never handed out.
    if (peer_closed_) return base::Err(IoError{IoErrorKind::unexpected_eof, std::string(kPeerClosed)});
    if (!BR_TRY(read_piece())) return std::optional<framework::Received>();
  }
}

base::Result<bool, IoError> TcpMessageStream::read_piece() {
  std::uint8_t piece[kReceivePieceSize];
  for (;;) {
    const ssize_t n = ::recv(socket_.fd(), piece, sizeof(piece), 0);
    if (n > 0) {
      bytes_read_ += static_cast<std::uint64_t>(n);
      receive_.append(std::span<const std::uint8_t>(piece, static_cast<std::size_t>(n)));
      return true;
    }
    // End of stream also returns true: receive then goes round once more and reports the close
    // itself, where false would mean "nothing yet".
    if (n == 0 || errno == ESHUTDOWN) {
      peer_closed_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return base::Err(system_error(errno));
  }
}

// ---- sending ----

base::Result<void, IoError> TcpMessageStream::send(const framework::Message& message) {
  BR_TRY(registry_.serialize(message, write_));
  // Checked after framing, so on failure the frame is already in write_ and the unsent bytes can
  // pass the cap by that frame.
  return check_unsent();
}

base::Result<void, IoError> TcpMessageStream::send_shared(const framework::Message& message,
                                                          const std::shared_ptr<framework::SharedEncoding>& shared) {
  const auto frame = BR_TRY(shared->bytes([&](std::vector<std::uint8_t>& out) {
    return registry_.serialize(message, out);
  }));
  write_.insert(write_.end(), frame.begin(), frame.end());
  return check_unsent();
}

base::Result<std::size_t, IoError> TcpMessageStream::send_bound(const framework::Message& message) const {
  return registry_.frame_bound(message);
}

IoError not_reading(std::size_t unsent) {
  return IoError{IoErrorKind::other, fmt::format("The peer is not reading: {} bytes wait to be sent, more than the "
                                                 "limit of {}.",
                                                 unsent, kMaxUnsentBytes)};
}

base::Result<void, IoError> TcpMessageStream::check_unsent() const {
  if (unsent_bytes() <= kMaxUnsentBytes) return {};
  return base::Err(not_reading(unsent_bytes()));
}

base::Result<void, IoError> TcpMessageStream::flush() {
  std::size_t sent = 0;
  // Nothing overtakes bytes that already wait.
  if (pending_.empty()) {
    while (sent < write_.size()) {
      // MSG_NOSIGNAL turns a broken connection into an EPIPE error here instead of a SIGPIPE,
      // which by default ends the process. 150,000 bytes go out as 64,000, 64,000 and 22,000.
      const ssize_t n = ::send(socket_.fd(), write_.data() + sent, std::min(kSendChunkSize, write_.size() - sent),
                               MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        bytes_written_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return base::Err(system_error(errno));
    }
  }
  // With older bytes waiting, sent is still 0 and the whole write buffer queues behind them.
  hand_over(sent);
  return drain_pending();
}

void TcpMessageStream::hand_over(std::size_t sent) {
  const std::size_t rest = write_.size() - sent;
  if (rest > 0) {
    // With a capacity of 4 MiB, a rest of 3 MiB moves over without copying; a rest of 1.5 MiB is
    // copied, so that a mostly empty buffer is not kept alive for it.
    if (rest >= kWaitingBlockBytes && 2 * rest >= write_.capacity()) {
      // A large buffer mostly still to send waits itself.
      if (pending_.empty()) pending_sent_ = sent;
      // Read before the exchange, which leaves write_ without its memory.
      pending_capacity_ += write_.capacity();
      pending_.push_back(std::exchange(write_, {}));
    } else {
      // Smaller rests are gathered into blocks of at least kWaitingBlockBytes.
      if (pending_.empty() || pending_.back().capacity() - pending_.back().size() < rest) {
        if (pending_.empty()) pending_sent_ = 0;
        // Reserving up front, and appending only where the rest fits, means a block never
        // reallocates, so the capacity counted here is the one drain_pending subtracts later.
        pending_.emplace_back().reserve(std::max(rest, kWaitingBlockBytes));
        pending_capacity_ += pending_.back().capacity();
      }
      pending_.back().insert(pending_.back().end(), write_.begin() + static_cast<std::ptrdiff_t>(sent), write_.end());
    }
    pending_bytes_ += rest;
  }
  // clear keeps a vector's capacity; swapping with an empty temporary releases it.
  if (write_.capacity() > kKeptWriteCapacity) {
    std::vector<std::uint8_t>().swap(write_);
  } else {
    write_.clear();
  }
}

base::Result<void, IoError> TcpMessageStream::drain_pending() {
  while (!pending_.empty()) {
    const std::vector<std::uint8_t>& front = pending_.front();
    const ssize_t n = ::send(socket_.fd(), front.data() + pending_sent_,
                             std::min(front.size() - pending_sent_, kMaxSendCall), MSG_NOSIGNAL);
    if (n >= 0) {
      pending_sent_ += static_cast<std::size_t>(n);
      pending_bytes_ -= static_cast<std::size_t>(n);
      bytes_written_ += static_cast<std::uint64_t>(n);
      if (pending_sent_ == front.size()) {
        // Must come before pop_front, which destroys the block that front refers to. The next
        // block starts unsent, hence the offset of 0.
        pending_capacity_ -= front.capacity();
        pending_.pop_front();
        pending_sent_ = 0;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return base::Err(system_error(errno));
  }
  return {};
}

}  // namespace network::tcp
