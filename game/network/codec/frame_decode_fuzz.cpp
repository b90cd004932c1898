// Frame decoding against arbitrary bytes from a peer. The first byte picks the side (bit 0: server or client limits)
// and how many bytes arrive at a time (the other bits); the rest is the stream. Every message that decodes must
// frame again and decode to an equal message.

#include <cstdint>
#include <cstdlib>

#include "game/network/codec/frame.h"

using namespace network::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  DecodeLimits limits = (data[0] & 1) ? DecodeLimits::server() : DecodeLimits::client();
  limits.max_payload_bytes = std::min<std::uint64_t>(limits.max_payload_bytes, 8u << 20);
  const std::size_t piece = 1 + (data[0] >> 1);
  ++data;
  --size;

  ReceiveBuffer buffer;
  FrameReader reader(limits);
  std::size_t fed = 0;
  for (;;) {
    auto r = reader.read_message(buffer);
    if (!r) return 0;  // the peer would be dropped here
    if (!r->has_value()) {
      if (fed == size) return 0;
      const std::size_t n = std::min(piece, size - fed);
      buffer.append({data + fed, n});
      fed += n;
      continue;
    }
    const Message& message = **r;
    std::vector<std::uint8_t> again;
    if (!write_frame(message, again)) std::abort();
    ReceiveBuffer echo;
    echo.append(again);
    FrameReader unbounded(DecodeLimits::unbounded());
    auto back = unbounded.read_message(echo);
    if (!back || !back->has_value() || !(**back == message) || echo.size() != 0) std::abort();
  }
}
