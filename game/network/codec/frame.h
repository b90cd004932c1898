#pragma once
// Message frames: u16le type index | u32le n | n bytes of one magicless zstd frame holding the payload. Frames
// follow one another with nothing between them. The reader takes whole frames out of a receive buffer that fills
// in arbitrary pieces, and refuses, before decoding anything, types this side does not accept and lengths past
// its limit.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.h"
#include "game/network/codec/error.h"
#include "game/network/codec/limits.h"
#include "game/network/codec/messages.h"

namespace network::codec {

inline constexpr std::size_t kFrameHeaderSize = 6;

// Appends one frame to `out` (the write buffer). On failure `out` is left as it was.
base::Result<void, IoError> write_frame(std::uint16_t index, const void* message, std::vector<std::uint8_t>& out);
base::Result<void, IoError> write_frame(const Message& message, std::vector<std::uint8_t>& out);
template <class M>
base::Result<void, IoError> write_frame(const M& message, std::vector<std::uint8_t>& out) {
  return write_frame(kMessageIndex<M>, &message, out);
}

// The process-wide table of message types by identity, for the peer pool's shared, type-erased messages. Built
// once, on first use, by whichever thread comes first; read-only afterwards.
class MessageRegistry {
 public:
  static const MessageRegistry& instance();

  std::optional<std::uint16_t> index_of(framework::TypeId type) const;
  // Frames a peer-pool message into the write buffer. A type that is not one of the 18 fails with "Cannot serialize
  // message of type " and its full name, and nothing is written.
  base::Result<void, IoError> serialize(const framework::Message& message, std::vector<std::uint8_t>& out) const;
  // The most bytes serialize may append for the message (its payload is encoded, not compressed, to count it), or
  // the error serialize would fail with.
  base::Result<std::size_t, IoError> frame_bound(const framework::Message& message) const;

 private:
  MessageRegistry();
  void add(framework::TypeId type);
  // The message's index, or "Cannot serialize message of type " and its full name.
  base::Result<std::uint16_t, IoError> checked_index(const framework::Message& message) const;
  absl::flat_hash_map<framework::TypeId, std::uint16_t> indices_;
};

// A decoded message as the peer pool carries it: shared and type-erased, raised as FromPeer<T> of its own type.
framework::Message share(Message&& message);

// Bytes received from a peer and not yet taken as frames; contiguous, so a frame decodes in place.
class ReceiveBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> data() const { return {bytes_.data() + start_, bytes_.size() - start_}; }
  std::size_t size() const { return bytes_.size() - start_; }
  // The memory held: what it holds, bytes already taken and room to grow.
  std::size_t capacity() const { return bytes_.capacity(); }
  void consume(std::size_t n);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
};

class FrameReader {
 public:
  explicit FrameReader(DecodeLimits limits) : limits_(limits) {}

  // The next whole message at the front of `input`: an error, nothing (its bytes have not all arrived), or one
  // message. The type index is taken as soon as its two bytes are there and held until its frame is complete.
  // After an error the reader and the buffer are not to be used again (the peer is dropped).
  base::Result<std::optional<Message>, IoError> read_message(ReceiveBuffer& input);

  std::optional<std::uint16_t> pending_index() const { return pending_; }
  const DecodeLimits& limits() const { return limits_; }
  // What the last message's payload drew from its budget (bytes decoded and decoded structure charged): the work
  // and memory a small frame that inflates really cost.
  std::uint64_t last_payload_bytes() const { return last_payload_bytes_; }

 private:
  DecodeLimits limits_;
  std::optional<std::uint16_t> pending_;
  std::uint64_t last_payload_bytes_ = 0;
};

}  // namespace network::codec
