#pragma once
// What one side accepts from a peer. A peer is outside input: the limits bound the memory and work that any frame
// can cost before it is refused, and the accepted set refuses message types this side never expects before a byte
// of their payload is decoded.

#include <bitset>
#include <cstdint>
#include <limits>

namespace network::codec {

inline constexpr std::size_t kMessageTypeCount = 18;
using MessageTypeSet = std::bitset<kMessageTypeCount>;

struct DecodeLimits {
  MessageTypeSet accepted;
  // Largest compressed frame, refused as soon as its length field is there.
  std::uint32_t max_frame_bytes = 0;
  // Largest decompressed payload one message may draw: bounds decompression bombs and announced lengths.
  std::uint64_t max_payload_bytes = 0;
  // Entity indices from a peer must be below this before they index anything.
  std::uint32_t entity_index_limit = 0;

  // What the server takes from a client: the messages a client sends, in small frames.
  static DecodeLimits server();
  // What a client takes from its server: everything the server sends, with room for large chunk batches.
  static DecodeLimits client();
  // Every type and no bound but the format's own: for tools and tests, never for a peer.
  static DecodeLimits unbounded();
};

inline constexpr std::uint32_t kDefaultEntityIndexLimit = 1u << 20;

}  // namespace network::codec
