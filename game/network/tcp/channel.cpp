#include "game/network/tcp/channel.h"

#include <fmt/format.h>

#include <string>

#include "game/network/codec/messages.h"

namespace network::tcp {

ReceiveResult SilenceClock::apply(ReceiveResult result, timing::Instant now) const {
  if (timeout_ && now.saturating_since(last_) > *timeout_) {
    return base::Err(IoError{IoErrorKind::connection_aborted, std::string(kTimedOut)});
  }
  return result;
}

// ---- server ----

ReceiveResult ServerChannel::receive() {
  const timing::Instant now = silence_.now();
  ReceiveResult received = stream_->receive();
  if (received && received->has_value()) {
    silence_.active(now);
    return received;
  }
  return silence_.apply(std::move(received), now);
}

base::Result<void, IoError> ServerChannel::send(const framework::Message& message) {
  dirty_ = true;
  return stream_->send(message);
}

base::Result<void, IoError> ServerChannel::send_shared(const framework::Message& message,
                                                       framework::SharedEncoding& shared) {
  dirty_ = true;
  return stream_->send_shared(message, shared);
}

base::Result<void, IoError> ServerChannel::flush() {
  // Bytes still waiting from an earlier flush go out with the next flush that follows a send.
  if (!dirty_) return {};
  dirty_ = false;
  BR_TRY(stream_->send(framework::Message::make(network::on::ChannelFlushed{})));
  const std::size_t before = stream_->unsent_bytes();
  BR_TRY(stream_->flush());
  const std::size_t after = stream_->unsent_bytes();
  const timing::Instant now = silence_.now();
  if (after == 0 || after < before) {
    last_taken_ = now;
  } else if (now.saturating_since(last_taken_) > stall_timeout_) {
    return base::Err(IoError{IoErrorKind::timed_out,
                             fmt::format("The peer read nothing for {:.1f} s while {} bytes waited to be sent to it.",
                                         now.saturating_since(last_taken_).as_secs_f64(), after)});
  }
  return {};
}

// ---- client ----

ReceiveResult ClientChannel::deliver(timing::Instant now) {
  framework::Received next = std::move(held_.front());
  held_.pop_front();
  held_bytes_ -= next.bytes;
  silence_.active(now);
  return std::optional<framework::Received>(std::move(next));
}

ReceiveResult ClientChannel::receive() {
  const timing::Instant now = silence_.now();
  if (flushed_ && !held_.empty()) return deliver(now);
  flushed_ = false;
  for (;;) {
    ReceiveResult received = stream_->receive();
    if (!received || !received->has_value()) return silence_.apply(std::move(received), now);
    framework::Received& message = **received;
    if (message.message.is<network::on::ChannelFlushed>()) {
      flushed_ = true;
      if (!held_.empty()) return deliver(now);
      return silence_.apply(std::optional<framework::Received>(), now);
    }
    if (held_.size() >= kMaxHeldMessages || held_bytes_ + message.bytes > kMaxHeldBytes) {
      return base::Err(IoError{IoErrorKind::invalid_data,
                               fmt::format("The server sent more than {} messages or {} bytes without a flush.",
                                           kMaxHeldMessages, kMaxHeldBytes)});
    }
    held_bytes_ += message.bytes;
    held_.push_back(std::move(message));
  }
}

base::Result<void, IoError> ClientChannel::send(const framework::Message& message) { return stream_->send(message); }

base::Result<void, IoError> ClientChannel::flush() { return stream_->flush(); }

// ---- TCP ----

base::Result<std::unique_ptr<TcpServerChannel>, IoError> create_server_channel(
    Socket socket, std::shared_ptr<const timing::Clock> clock) {
  auto stream = BR_TRY(TcpMessageStream::create(std::move(socket), codec::DecodeLimits::server()));
  return std::make_unique<TcpServerChannel>(std::move(stream), std::move(clock));
}

}  // namespace network::tcp
