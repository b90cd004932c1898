#pragma once
// Helpers shared by the codec's tests, benchmark and fuzz target.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "game/network/codec/frame.h"
#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"
#include "game/zstd_context/zstd_context.h"

namespace network::codec::testing {

using Bytes = std::vector<std::uint8_t>;

// "00 FF 0a" -> bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
inline Bytes le32(std::uint32_t v) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// The plain payload of a message.
template <class M>
Bytes payload_of(const M& message) {
  Bytes out;
  VectorSink sink(out);
  PayloadEncoder encoder(sink);
  encode_payload(encoder, kMessageIndex<M>, &message);
  encoder.flush();
  return out;
}
inline Bytes payload_of(const Message& message) {
  return std::visit([](const auto& m) { return payload_of(m); }, message);
}

// A frame around raw payload bytes: the type index, the length and the bytes compressed as one frame.
inline Bytes frame_around(std::uint16_t index, const Bytes& payload) {
  Bytes compressed = zstd_context::compress_frame(payload, 0);
  return concat({Bytes{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)},
                 le32(static_cast<std::uint32_t>(compressed.size())), compressed});
}

// Reads every whole message of `bytes`; stops at the first error.
struct ReadAll {
  std::vector<Message> messages;
  std::optional<IoError> error;
};
inline ReadAll read_all(const Bytes& bytes, const DecodeLimits& limits) {
  ReadAll result;
  ReceiveBuffer buffer;
  buffer.append(bytes);
  FrameReader reader(limits);
  for (;;) {
    auto r = reader.read_message(buffer);
    if (!r) {
      result.error = r.error();
      return result;
    }
    if (!r->has_value()) return result;
    result.messages.push_back(std::move(**r));
  }
}

}  // namespace network::codec::testing
