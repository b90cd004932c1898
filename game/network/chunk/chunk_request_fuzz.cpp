// Choosing the chunks that answer a request, against arbitrary requests: the player's chunk and the radius come
// from the first 16 bytes, then blocks of 20 bytes (key x, y, z and the mask) as a peer could name them, keys
// unaligned or at the ends of the 32-bit range included. Every chunk chosen must be requested, named once, within
// the radius by 64-bit distance, in ascending distance; and every requested chunk within the radius is chosen.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <absl/container/flat_hash_set.h>

#include "game/network/chunk/request_answer.h"

namespace {

template <class T>
T take(const std::uint8_t*& data) {
  T value;
  std::memcpy(&value, data, sizeof(T));
  data += sizeof(T);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  const std::uint8_t* at = data;
  glm::ivec3 player;
  player.x = take<std::int32_t>(at);
  player.y = take<std::int32_t>(at);
  player.z = take<std::int32_t>(at);
  const auto radius = take<std::uint32_t>(at);
  ::chunk::ChunkMaskMap request;
  for (std::size_t left = size - 16; left >= 20; left -= 20) {
    ::chunk::BlockKey key;
    key[0] = take<std::int32_t>(at);
    key[1] = take<std::int32_t>(at);
    key[2] = take<std::int32_t>(at);
    request.insert_or_assign(key, take<std::uint64_t>(at));
  }

  const network::chunk::ChunkCandidates found = network::chunk::chunks_in_radius(request, player, radius);

  const std::uint64_t admitted = network::chunk::admitted_distance(radius);
  auto distance = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    auto d = [](std::int64_t a, std::int64_t b) { return static_cast<std::uint64_t>(a > b ? a - b : b - a); };
    return std::max({d(x, player.x), d(y, player.y), d(z, player.z)});
  };
  // Every requested chunk within the radius whose coordinates fit 32 bits, from the blocks as given.
  absl::flat_hash_set<::chunk::BlockKey> expected;
  for (const auto& [key, mask] : request) {
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const int i = __builtin_ctzll(bits);
      const std::int64_t x = std::int64_t{key[0]} + (i & 3);
      const std::int64_t y = std::int64_t{key[1]} + ((i >> 2) & 3);
      const std::int64_t z = std::int64_t{key[2]} + (i >> 4);
      if (x > INT32_MAX || y > INT32_MAX || z > INT32_MAX) continue;
      if (distance(x, y, z) <= admitted)
        expected.insert({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)});
    }
  }
  absl::flat_hash_set<::chunk::BlockKey> seen;
  std::uint32_t last = 0;
  for (const network::chunk::ChunkCandidate& c : found) {
    const ::chunk::BlockKey key{c.position.x, c.position.y, c.position.z};
    if (!seen.insert(key).second) std::abort();  // named twice
    if (!expected.contains(key)) std::abort();   // not requested, or too far
    if (distance(c.position.x, c.position.y, c.position.z) != c.distance) std::abort();
    if (c.distance < last) std::abort();  // out of order
    last = c.distance;
  }
  if (seen.size() != expected.size()) std::abort();  // a requested chunk within the radius was left out
  return 0;
}
