#pragma once
// The 18 messages that cross a connection, as plain values. Each is also an event of the same full name on both
// sides. `Message` holds any one of them; its alternative index is the message's wire index, so the order below is
// the wire table and must never change.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <glm/vec3.hpp>

#include "game/network/codec/chunk_records.h"
#include "game/network/codec/components.h"
#include "game/network/codec/compressed_tree_codec.h"
#include "game/network/codec/date_time.h"
#include "game/network/codec/entity_records.h"
#include "game/network/codec/limits.h"
#include "game/network/codec/region_key.h"

namespace network::chunk {

struct ChunkUpdate {
  glm::ivec3 position{0};
  codec::CompressedBrickTree tree;
  bool operator==(const ChunkUpdate&) const = default;
};
// Up to four updates are kept in place; larger batches live outside.
using ChunkUpdates = absl::InlinedVector<ChunkUpdate, 4>;

}  // namespace network::chunk

namespace chunk::on {
struct RegionsDirty {
  std::vector<RegionKey> regions;
  bool operator==(const RegionsDirty&) const = default;
};
struct RegionsLoaded {
  std::vector<std::pair<RegionKey, network::codec::CompressedBrickTree>> regions;
  bool operator==(const RegionsLoaded&) const = default;
};
struct RequestRegions {
  std::uint8_t level = 0;
  RegionSet regions;
  bool operator==(const RequestRegions&) const = default;
};
struct SetProvokingRadius {
  std::uint32_t radius = 0;
  bool operator==(const SetProvokingRadius&) const = default;
};
}  // namespace chunk::on

namespace entity::player::notify {
struct PlayerDestroyVolume {
  glm::ivec3 corner{0};
  bool operator==(const PlayerDestroyVolume&) const = default;
};
struct PlayerJump {
  bool operator==(const PlayerJump&) const = default;
};
struct PlayerPlaceVolume {
  glm::ivec3 corner{0};
  std::uint32_t material = 0;
  bool operator==(const PlayerPlaceVolume&) const = default;
};
struct UpdatePlayer {
  game::world::Transform transform;
  game::world::Velocity velocity;
  bool operator==(const UpdatePlayer&) const = default;
};
}  // namespace entity::player::notify

namespace entity::player::on {
struct PlayerAttemptEditTerrain {
  bool operator==(const PlayerAttemptEditTerrain&) const = default;
};
struct PlayerEntered {
  network::codec::Entity entity;
  bool operator==(const PlayerEntered&) const = default;
};
}  // namespace entity::player::on

namespace network::on {
struct ChannelFlushed {
  bool operator==(const ChannelFlushed&) const = default;
};
}  // namespace network::on

namespace network::chunk::on {
struct ChunksResponse {
  ChunkUpdates updates;
  bool operator==(const ChunksResponse&) const = default;
};
struct ChunksUpdated {
  ChunkUpdates updates;
  bool operator==(const ChunksUpdated&) const = default;
};
struct RequestChunks {
  ::chunk::RegionSet chunks;
  bool operator==(const RequestChunks&) const = default;
};
}  // namespace network::chunk::on

namespace network::ecs::on {
struct EntityRefreshNeeded {
  absl::InlinedVector<Entity, 4> entities;
  bool operator==(const EntityRefreshNeeded&) const = default;
};
struct RefreshEntities {
  RecordList records;
  bool operator==(const RefreshEntities&) const = default;
};
struct SynchronizeEntities {
  RecordList records;
  std::uint64_t watermark = 0;
  bool operator==(const SynchronizeEntities&) const = default;
};
}  // namespace network::ecs::on

namespace timing::world::on {
struct SetTime {
  DateTime time;
  bool operator==(const SetTime&) const = default;
};
}  // namespace timing::world::on

namespace network::codec {

using Message = std::variant<                       //
    ::chunk::on::RegionsDirty,                      // 0
    ::chunk::on::RegionsLoaded,                     // 1
    ::chunk::on::RequestRegions,                    // 2
    ::chunk::on::SetProvokingRadius,                // 3
    entity::player::notify::PlayerDestroyVolume,    // 4
    entity::player::notify::PlayerJump,             // 5
    entity::player::notify::PlayerPlaceVolume,      // 6
    entity::player::notify::UpdatePlayer,           // 7
    entity::player::on::PlayerAttemptEditTerrain,   // 8
    entity::player::on::PlayerEntered,              // 9
    network::on::ChannelFlushed,                    // 10
    network::chunk::on::ChunksResponse,             // 11
    network::chunk::on::ChunksUpdated,              // 12
    network::chunk::on::RequestChunks,              // 13
    network::ecs::on::EntityRefreshNeeded,          // 14
    network::ecs::on::RefreshEntities,              // 15
    network::ecs::on::SynchronizeEntities,          // 16
    timing::world::on::SetTime>;                    // 17

static_assert(std::variant_size_v<Message> == kMessageTypeCount);

// Full type names (module path and type), by wire index.
inline constexpr std::array<std::string_view, kMessageTypeCount> kMessageTypeNames = {
    "chunk::on::RegionsDirty",
    "chunk::on::RegionsLoaded",
    "chunk::on::RequestRegions",
    "chunk::on::SetProvokingRadius",
    "entity::player::notify::PlayerDestroyVolume",
    "entity::player::notify::PlayerJump",
    "entity::player::notify::PlayerPlaceVolume",
    "entity::player::notify::UpdatePlayer",
    "entity::player::on::PlayerAttemptEditTerrain",
    "entity::player::on::PlayerEntered",
    "network::on::ChannelFlushed",
    "network::chunk::on::ChunksResponse",
    "network::chunk::on::ChunksUpdated",
    "network::chunk::on::RequestChunks",
    "network::ecs::on::EntityRefreshNeeded",
    "network::ecs::on::RefreshEntities",
    "network::ecs::on::SynchronizeEntities",
    "timing::world::on::SetTime",
};

namespace detail {
template <class M, std::size_t I = 0>
constexpr std::uint16_t index_of() {
  if constexpr (I == std::variant_size_v<Message>) {
    static_assert(I != I, "not a network message type");
    return 0;
  } else if constexpr (std::is_same_v<M, std::variant_alternative_t<I, Message>>) {
    return I;
  } else {
    return index_of<M, I + 1>();
  }
}
}  // namespace detail

// A message type's wire index.
template <class M>
inline constexpr std::uint16_t kMessageIndex = detail::index_of<M>();

// Whether the payload is empty: such frames are skipped without being decompressed.
constexpr bool has_empty_payload(std::uint16_t index) { return index == 5 || index == 8 || index == 10; }

class PayloadEncoder;
class PayloadDecoder;

// The payload of one message (without the frame), and back. decode_payload leaves its error in the decoder.
void encode_payload(PayloadEncoder& e, const Message& message);
// `message` points to the message type of wire index `index`.
void encode_payload(PayloadEncoder& e, std::uint16_t index, const void* message);
Message decode_payload(PayloadDecoder& d, std::uint16_t index);

}  // namespace network::codec
