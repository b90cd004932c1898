/*
 * Turns messages into frames at the end of a write buffer and takes whole frames back out of a
 * receive buffer under one side's limits. Writing runs from a type index and an untyped pointer
 * through the payload encoder into a compressor on the same output vector; shared messages first
 * pass the registry, which finds that index and pointer from their type identity. Reading keeps a
 * half-arrived frame's type index between calls and leaves the rest in the buffer. Indices are
 * positions in the Message variant, so reordering its alternatives changes the wire format.
 */
#include "game/network/codec/frame.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/fatal.h"
#include "game/network/codec/frame_zstd.h"
#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"
#include "game/zstd_context/zstd_context.h"

namespace network::codec {

namespace {

MessageTypeSet types(std::initializer_list<std::uint16_t> indices) {
  MessageTypeSet set;
  for (std::uint16_t i : indices) set.set(i);
  return set;
}

}  // namespace

DecodeLimits DecodeLimits::server() {
  // Region and chunk requests, the player's actions and updates, and entity refresh requests.
  return DecodeLimits{types({2, 4, 5, 6, 7, 13, 14}), 1u << 20, 4u << 20, kDefaultEntityIndexLimit};
}

// The complement of the server's list: 18 types less 7 leaves 11. Both lists have to change
// together, and a type added to neither is accepted by the client.
DecodeLimits DecodeLimits::client() {
  MessageTypeSet set = types({2, 4, 5, 6, 7, 13, 14});
  set.flip();
  return DecodeLimits{set, 64u << 20, 256u << 20, kDefaultEntityIndexLimit};
}

DecodeLimits DecodeLimits::unbounded() {
  MessageTypeSet all;
  all.set();
  return DecodeLimits{all, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                      std::numeric_limits<std::uint32_t>::max()};
}

// The pointer carries no type, so `index` has to be that of the object it points to.
base::Result<void, IoError> write_frame(std::uint16_t index, const void* message, std::vector<std::uint8_t>& out) {
  BR_ASSERT(index < kMessageTypeCount, "Unrecognized serialization type.");
  const std::size_t p = out.size();
  out.push_back(static_cast<std::uint8_t>(index));
  out.push_back(static_cast<std::uint8_t>(index >> 8));
  out.resize(p + kFrameHeaderSize);  // the length, written once the frame is complete
  {
    FrameCompressor compressor(out);
    PayloadEncoder encoder(compressor);
    encode_payload(encoder, index, message);
    // The flush has to precede finish, so that what the encoder still holds gets into the zstd
    // frame before it is ended.
    encoder.flush();
    compressor.finish();
  }
  // Counts neither earlier frames nor the header. With 3 bytes already in the buffer and 20
  // compressed ones, p is 3, the size 29 and n 20, and the length goes to bytes 5 to 8.
  const std::size_t n = out.size() - p - kFrameHeaderSize;
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    out.resize(p);
    return base::Err(invalid_data(fmt::format("Cannot frame a message of {} compressed bytes: the limit is {}.", n,
                                              std::numeric_limits<std::uint32_t>::max())));
  }
  const auto length = static_cast<std::uint32_t>(n);
  // Copied in host byte order, so the little-endian field relies on a little-endian host, as the
  // reader's copy does.
  std::memcpy(out.data() + p + 2, &length, 4);
  return {};
}

base::Result<void, IoError> write_frame(const Message& message, std::vector<std::uint8_t>& out) {
  return std::visit(
      [&](const auto& m) { return write_frame(static_cast<std::uint16_t>(message.index()), &m, out); }, message);
}

const MessageRegistry& MessageRegistry::instance() {
  static const MessageRegistry registry;
  return registry;
}

namespace {

template <std::size_t I>
const void* value_of(const framework::Message& message) {
  return message.get<std::variant_alternative_t<I, Message>>().get();
}

using ValueFn = const void* (*)(const framework::Message&);
// Turns a runtime index into a typed access: entry 5 is value_of<5>. The pointer it yields is
// borrowed from the message.
constexpr auto kValueOf = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ValueFn, kMessageTypeCount>{&value_of<I>...};
}(std::make_index_sequence<kMessageTypeCount>{});

}  // namespace

MessageRegistry::MessageRegistry() {
  // The comma fold runs left to right and add numbers each type by the table's size before
  // insertion, so the first gets 0 and the last 17, matching Message::index().
  [this]<std::size_t... I>(std::index_sequence<I...>) {
    (add(framework::type_id<std::variant_alternative_t<I, Message>>()), ...);
  }(std::make_index_sequence<kMessageTypeCount>{});
}

void MessageRegistry::add(framework::TypeId type) {
  const auto index = static_cast<std::uint16_t>(indices_.size());
  BR_ASSERT(indices_.emplace(type, index).second, "Attempted to add duplicate type entry.");
}

std::optional<std::uint16_t> MessageRegistry::index_of(framework::TypeId type) const {
  const auto it = indices_.find(type);
  if (it == indices_.end()) return std::nullopt;
  return it->second;
}

// An empty message is a caller's mistake and asserts; a type outside the table is an ordinary
// error.
base::Result<std::uint16_t, IoError> MessageRegistry::checked_index(const framework::Message& message) const {
  BR_ASSERT(static_cast<bool>(message), "Message value was missing.");
  const auto index = index_of(message.type_id());
  if (!index) {
    return base::Err(invalid_data(fmt::format("Cannot serialize message of type {}", message.type_name())));
  }
  return *index;
}

base::Result<void, IoError> MessageRegistry::serialize(const framework::Message& message,
                                                       std::vector<std::uint8_t>& out) const {
  const std::uint16_t index = BR_TRY(checked_index(message));
  return write_frame(index, kValueOf[index](message), out);
}

base::Result<std::size_t, IoError> MessageRegistry::frame_bound(const framework::Message& message) const {
  const std::uint16_t index = BR_TRY(checked_index(message));
  // Keeps no bytes, only their number, so the bound costs an encoding pass but no copy of the
  // payload.
  class Counter final : public ByteSink {
   public:
    void write(std::span<const std::uint8_t> bytes) override { count += bytes.size(); }
    std::size_t count = 0;
  } counter;
  PayloadEncoder encoder(counter);
  encode_payload(encoder, index, kValueOf[index](message));
  encoder.flush();
  return kFrameHeaderSize + zstd_context::frame_bound(counter.count);
}

framework::Message share(Message&& message) {
  return std::visit([](auto&& value) { return framework::Message::make(std::move(value)); }, std::move(message));
}

void ReceiveBuffer::append(std::span<const std::uint8_t> bytes) {
  // Taken bytes are dropped once they are at least half of what is held, so appends stay amortised O(1).
  if (start_ > 0 && start_ >= bytes_.size() - start_) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ReceiveBuffer::consume(std::size_t n) {
  BR_ASSERT(n <= size(), "Could not drop message length from start of buffer.");
  start_ += n;
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  }
}

base::Result<std::optional<Message>, IoError> FrameReader::read_message(ReceiveBuffer& input) {
  if (!pending_) {
    if (input.size() < 2) return std::optional<Message>{};
    const auto bytes = input.data();
    pending_ = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    input.consume(2);
  }
  const std::uint16_t index = *pending_;
  if (index >= kMessageTypeCount) {
    return base::Err(invalid_data(fmt::format("Unrecognized deserialization type {}.", index)));
  }
  // The range check above has to come first: test throws for an index outside the set.
  if (!limits_.accepted.test(index)) {
    return base::Err(invalid_data(
        fmt::format("Unexpected deserialization type {} ({}) from this peer.", index, kMessageTypeNames[index])));
  }
  if (input.size() < 4) return std::optional<Message>{};
  std::uint32_t n = 0;
  std::memcpy(&n, input.data().data(), 4);
  // Checked before waiting for the body, so an oversized frame is refused without being buffered.
  // The length is only peeked at and is read again on the next call.
  if (n > limits_.max_frame_bytes) {
    return base::Err(invalid_data(fmt::format("Frame of {} bytes for type {} exceeds the limit of {} bytes.", n,
                                              index, limits_.max_frame_bytes)));
  }
  // At least 4 bytes are there, so the subtraction cannot wrap, whereas n + 4 in 32 bits could.
  if (input.size() - 4 < n) return std::optional<Message>{};

  std::optional<Message> message;
  last_payload_bytes_ = 0;
  if (has_empty_payload(index)) {
    // Nothing to decode: the frame is skipped unread.
    SpanSource nothing({});
    PayloadDecoder decoder(nothing);
    message.emplace(decode_payload(decoder, index));
  } else {
    // The source reads straight from the receive buffer, so the frame is consumed only after
    // decoding.
    FrameDecompressor source(input.data().subspan(4, n));
    PayloadDecoder decoder(source, PayloadLimits{limits_.max_payload_bytes, limits_.entity_index_limit});
    message.emplace(decode_payload(decoder, index));
    // decode_payload returns a message even when decoding failed, so the decoder has to be asked
    // before that message is handed out.
    if (decoder.failed()) return base::Err(decoder.error());
    last_payload_bytes_ = decoder.consumed();
  }
  // Whatever the payload left unread of the frame is skipped.
  input.consume(4 + std::size_t{n});
  pending_.reset();
  return message;
}

}  // namespace network::codec
