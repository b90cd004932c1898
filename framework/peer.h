#pragma once
// Peers: identities, handles, messages and the stream a peer is reached through.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fmt/format.h"
#include "framework/event.h"
#include "framework/type_id.h"

namespace framework {

// ---- identities and handles ----

namespace detail {
struct PeerIdentity {
  std::uint64_t number;
};
}  // namespace detail

// A peer's identity: shared, compared and hashed by identity, printed as the peer's decimal number. Copies name
// the same peer; every added stream gets a fresh identity.
class PeerId {
 public:
  PeerId() = default;
  static PeerId create();

  std::uint64_t number() const { return identity_ ? identity_->number : 0; }
  explicit operator bool() const { return identity_ != nullptr; }
  friend bool operator==(const PeerId& a, const PeerId& b) { return a.identity_ == b.identity_; }
  template <class H>
  friend H AbslHashValue(H state, const PeerId& id) {
    return H::combine(std::move(state), id.identity_.get());
  }
  friend struct std::hash<PeerId>;
  friend std::ostream& operator<<(std::ostream& out, const PeerId& id) { return out << id.number(); }

 private:
  std::shared_ptr<const detail::PeerIdentity> identity_;
};

std::string to_string(const PeerId& id);

// What the peer pool hands out for an added peer: its identity and the release flag shared with the pool. The
// handle has one owner; whoever lets go of it (drops, replaces or releases it) sets the flag, and the pool closes
// the peer at its next operation on it.
class PeerHandle {
 public:
  PeerHandle() = default;
  PeerHandle(PeerId id, std::shared_ptr<std::atomic<bool>> released)
      : id_(std::move(id)), released_(std::move(released)) {}
  PeerHandle(PeerHandle&& other) noexcept = default;
  PeerHandle& operator=(PeerHandle&& other) noexcept {
    if (this != &other) {
      release();
      id_ = std::move(other.id_);
      released_ = std::move(other.released_);
    }
    return *this;
  }
  ~PeerHandle() { release(); }

  const PeerId& id() const { return id_; }
  explicit operator bool() const { return released_ != nullptr; }

  void release() {
    if (released_ != nullptr) released_->store(true, std::memory_order_release);
    released_.reset();
    id_ = PeerId();
  }

  friend bool operator==(const PeerHandle& a, const PeerHandle& b) { return a.id_ == b.id_; }
  template <class H>
  friend H AbslHashValue(H state, const PeerHandle& handle) {
    return H::combine(std::move(state), handle.id_);
  }
  friend std::ostream& operator<<(std::ostream& out, const PeerHandle& handle) { return out << handle.id_; }

 private:
  PeerId id_;
  std::shared_ptr<std::atomic<bool>> released_;
};

// ---- messages ----

template <class T>
struct FromPeer;

// What the pool needs to know of a message type: its identity (the same as the event type's), its full name, and
// how to wrap a shared value into its events.
struct MessageType {
  TypeId type;
  std::string_view name;
  EventBox (*as_event)(const std::shared_ptr<const void>& value);
  EventBox (*from_peer)(const std::shared_ptr<const void>& value, const PeerId& sender);
};

namespace detail {
template <class T>
inline const MessageType message_type{
    type_id<T>(), type_name<T>(),
    [](const std::shared_ptr<const void>& value) {
      return EventBox::shared<T>(std::static_pointer_cast<const T>(value));
    },
    [](const std::shared_ptr<const void>& value, const PeerId& sender) {
      return EventBox(FromPeer<T>{std::static_pointer_cast<const T>(value), sender});
    }};
}  // namespace detail

template <class T>
const MessageType& message_type() {
  return detail::message_type<std::remove_cvref_t<T>>;
}

// A shared, immutable, type-erased message. Every message type is also an event type of the same name: a received
// message is re-raised locally, without a copy, by `context.raise(message.as_event())` or, from a typed
// FromPeer<T>, by `context.raise(EventBox::shared(from_peer.message))`.
class Message {
 public:
  Message() = default;
  template <class T>
  static Message make(T value) {
    return Message(std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  explicit Message(std::shared_ptr<const T> value) : type_(&message_type<T>()), value_(std::move(value)) {
    BR_ASSERT(value_ != nullptr, "Message value was missing.");
  }

  const MessageType& type() const { return *type_; }
  TypeId type_id() const { return type_->type; }
  std::string_view type_name() const { return type_->name; }
  explicit operator bool() const { return value_ != nullptr; }

  template <class T>
  bool is() const {
    return type_ != nullptr && type_->type == framework::type_id<T>();
  }
  // The value when the message is a T, else null.
  template <class T>
  std::shared_ptr<const T> get() const {
    return is<T>() ? std::static_pointer_cast<const T>(value_) : nullptr;
  }
  // The message as an event of its own type, sharing the value.
  EventBox as_event() const { return type_->as_event(value_); }
  // FromPeer<T>{message, sender}.
  EventBox from_peer(const PeerId& sender) const { return type_->from_peer(value_, sender); }

 private:
  const MessageType* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

// One message received from a peer, with its sender's identity.
template <class T>
struct FromPeer {
  std::shared_ptr<const T> message;
  PeerId sender;
};

// ---- streams ----

enum class IoErrorKind : std::uint8_t {
  would_block,
  connection_aborted,
  connection_reset,
  invalid_data,
  unexpected_eof,
  timed_out,
  other,
};

// A channel, socket or decoding failure: its kind and its display text.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;

  friend bool operator==(const IoError&, const IoError&) = default;
};
inline const std::string& display(const IoError& error) { return error.text; }

inline constexpr std::string_view kAbortedByLocalPeer = "Connection aborted by local peer.";

struct Received {
  Message message;
  // What taking the message cost: its bytes on the stream or, where larger, its decoded size (0 where nothing is
  // encoded). A peer pool bounds each peer's share of a receive pass by it.
  std::size_t bytes = 0;
};

// What the recipients' streams of one send to several peers share: the message's encoded bytes (and what they may
// take at most), worked out once by whichever recipient's stream asks first, on whatever thread it encodes, and
// copied by the others, so a broadcast is encoded once, not once per recipient. Encoding is deterministic, so every
// recipient receives the bytes it would have encoded. Held by the recipients' streams until each has taken its
// copy; safe to use from several threads at once.
class SharedEncoding {
 public:
  // The encoded bytes: `encode(std::vector<std::uint8_t>&)` appends them on the first call only; its failure is
  // every caller's. The bytes stay put while the encoding is held.
  template <class F>
  base::Result<std::span<const std::uint8_t>, IoError> bytes(F&& encode) {
    std::lock_guard lock(mutex_);
    if (!bytes_) {
      std::vector<std::uint8_t> out;
      base::Result<void, IoError> encoded = encode(out);
      if (encoded) {
        bytes_.emplace(std::move(out));
      } else {
        bytes_.emplace(base::Err(std::move(encoded).error()));
      }
    }
    if (!*bytes_) return base::Err(bytes_->error());
    return std::span<const std::uint8_t>(bytes_->value());
  }
  // The most bytes the encoding may take: `work_out()` gives it on the first call only.
  template <class F>
  base::Result<std::size_t, IoError> bound(F&& work_out) {
    std::lock_guard lock(mutex_);
    if (!bound_) bound_.emplace(work_out());
    return *bound_;
  }
  // The bound once a recipient has worked it out; nothing before that, or when it failed.
  std::optional<std::size_t> known_bound() {
    std::lock_guard lock(mutex_);
    if (!bound_ || !*bound_) return std::nullopt;
    return bound_->value();
  }

 private:
  std::mutex mutex_;
  std::optional<base::Result<std::vector<std::uint8_t>, IoError>> bytes_;
  std::optional<base::Result<std::size_t, IoError>> bound_;
};

// A connection to one peer. receive() never blocks: a message, nothing (std::nullopt) or an error. send() queues a
// message; flush() writes out what was queued. A stream that encodes may take and leave the message's encoded form
// in `shared` (send_shared), and keep it until the send is done; streams that do not encode ignore it.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  virtual base::Result<std::optional<Received>, IoError> receive() = 0;
  virtual base::Result<void, IoError> send(const Message& message) = 0;
  virtual base::Result<void, IoError> send_shared(const Message& message,
                                                  const std::shared_ptr<SharedEncoding>& shared) {
    (void)shared;
    return send(message);
  }
  virtual base::Result<void, IoError> flush() = 0;
  // The most bytes send(message) may add to what the stream holds unsent, or the error that send would fail with,
  // found without sending: lets a channel queue the message for a send on another thread within the stream's
  // bounds. Callable beside the stream's other operations on another thread.
  virtual base::Result<std::size_t, IoError> send_bound(const Message& message) const {
    (void)message;
    return std::size_t{0};
  }
  // Bytes sent and not yet taken by the other end (a stream that hands its messages over at once holds none).
  virtual std::size_t unsent_bytes() const { return 0; }
  // The memory the stream holds for what it sends: its unsent bytes and the room its buffers keep around them.
  virtual std::size_t send_buffer_bytes() const { return unsent_bytes(); }
  // Of send_buffer_bytes (read after it), what the stream counts ahead for broadcasts (send_shared) it has not yet
  // encoded: the most their frames may take. Its own bound needs that; a bound over several streams leaves it out
  // and counts each broadcast's encoding, held once for all its recipients, once (known_bound).
  virtual std::size_t unframed_shared_bytes() const { return 0; }
  // Of unsent_bytes, what the stream has framed for the other end and the other end has not taken yet: how far behind
  // the reader is. Sends still waiting to be framed (handed to another thread) are the sender's backlog, there for a
  // prompt reader as much as for a slow one, and are left out.
  virtual std::size_t untaken_bytes() const { return unsent_bytes(); }
  // The pool holding the stream is going away with it (its context ends, as a stopping server's does): what was
  // flushed is still to reach the other end where the stream can see to that in a bounded time. A stream dropped as
  // a peer loses what it had not sent.
  virtual void finish_on_release() {}
};

// Two connected in-process streams: what one end flushes, the other receives, in order, without serialisation.
// Once one end is dropped, the other receives what was already flushed to it and then the error "The channel was
// closed."; sending to a dropped end fails the same way.
std::pair<std::unique_ptr<MessageStream>, std::unique_ptr<MessageStream>> create_channel_pair();

inline constexpr std::string_view kChannelClosed = "The channel was closed.";

}  // namespace framework

template <>
struct fmt::formatter<framework::PeerId> : fmt::formatter<std::uint64_t> {
  template <class FormatContext>
  auto format(const framework::PeerId& id, FormatContext& context) const {
    return fmt::formatter<std::uint64_t>::format(id.number(), context);
  }
};
template <>
struct fmt::formatter<framework::PeerHandle> : fmt::formatter<framework::PeerId> {
  template <class FormatContext>
  auto format(const framework::PeerHandle& handle, FormatContext& context) const {
    return fmt::formatter<framework::PeerId>::format(handle.id(), context);
  }
};

template <>
struct std::hash<framework::PeerId> {
  std::size_t operator()(const framework::PeerId& id) const noexcept {
    return std::hash<const void*>{}(id.identity_.get());
  }
};
