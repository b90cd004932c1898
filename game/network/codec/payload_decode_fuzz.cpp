// Payload decoding against arbitrary bytes, without the zstd frame around them: mutated compressed frames rarely
// decompress, so the frame target seldom gets deep into the payloads. The first byte picks the message type; the
// rest is the payload. Every payload that decodes must encode and decode again to an equal message.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "game/network/codec/messages.h"
#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

using namespace network::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto index = static_cast<std::uint16_t>(data[0] % kMessageTypeCount);
  SpanSource source({data + 1, size - 1});
  PayloadDecoder decoder(source, PayloadLimits{8u << 20, kDefaultEntityIndexLimit});
  const Message message = decode_payload(decoder, index);
  if (decoder.failed()) return 0;

  std::vector<std::uint8_t> again;
  VectorSink sink(again);
  PayloadEncoder encoder(sink);
  encode_payload(encoder, message);
  encoder.flush();
  SpanSource echo(again);
  PayloadDecoder back(echo);
  if (!(decode_payload(back, index) == message) || back.failed()) std::abort();
  return 0;
}
