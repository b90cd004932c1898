/*
 * Translates every message to payload bytes and back. Each message type has an encode/decode
 * overload pair, and both sides must handle the fields in the same order, since nothing on the
 * wire names them. Two tables generated from the order of Message's alternatives lead from a wire
 * index to the right pair, and the functions at the end are the way in. Decoding reports trouble
 * only through the decoder's kept error, so a returned message means something only while failed()
 * is false.
 */
#include "game/network/codec/messages.h"

#include <fmt/format.h>

#include "base/fatal.h"

#include "game/network/codec/compressed_tree_codec.h"
#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

namespace network::codec {
namespace {

namespace cho = ::chunk::on;
namespace pn = entity::player::notify;
namespace po = entity::player::on;
namespace nco = network::chunk::on;
namespace eo = network::ecs::on;

void encode(PayloadEncoder& e, glm::ivec3 v) {
  e.i32(v.x);
  e.i32(v.y);
  e.i32(v.z);
}
void decode(PayloadDecoder& d, glm::ivec3& v) {
  v.x = d.i32();
  v.y = d.i32();
  v.z = d.i32();
}

// A level that names regions the server can serve; anything else would have it build keys that mean nothing.
std::uint8_t region_level(PayloadDecoder& d) {
  const std::uint8_t level = d.u8();
  // A failed read yields 0, which is no level the peer sent, so the range is only judged after a
  // successful read.
  if (!d.failed() && (level < ::chunk::kMinRegionLevel || level > ::chunk::kMaxRegionLevel)) {
    d.fail(fmt::format("invalid value: region level {}, expected a level {} <= l <= {}", level,
                       ::chunk::kMinRegionLevel, ::chunk::kMaxRegionLevel));
  }
  // An out-of-range level is returned as well, so callers check failed() before using it.
  return level;
}

// Chunk positions are cells of this level.
constexpr std::uint8_t kChunkLevel = ::chunk::kMinRegionLevel;

// The shared 1 MiB reserve divided by the in-memory element size: an element of 64 bytes would
// give a cap of 16384.
constexpr std::size_t kChunkUpdateReserveCap = kReserveBytes / sizeof(network::chunk::ChunkUpdate);
constexpr std::size_t kEntityReserveCap = kReserveBytes / sizeof(Entity);

void encode_updates(PayloadEncoder& e, const network::chunk::ChunkUpdates& updates) {
  e.count(updates.size());
  for (const auto& u : updates) {
    encode(e, u.position);
    encode(e, u.tree);
  }
}
void decode_updates(PayloadDecoder& d, network::chunk::ChunkUpdates& updates) {
  const std::uint64_t c = d.count();
  // The smallest update on the wire is 12 bytes of position (three i32) plus the smallest tree,
  // which bounds how many the remaining budget could still deliver.
  updates.reserve(d.reserve_count(c, kChunkUpdateReserveCap, 12 + kTreeMinWireSize));
  const bool complete = d.for_each_counted(c, [&] {
    // Charged before the element exists, so the budget refuses it before the list grows.
    if (!d.charge(sizeof(network::chunk::ChunkUpdate))) return;
    auto& u = updates.emplace_back();
    decode(d, u.position);
    if (d.failed()) return;
    // The position is checked before the tree is read, so a bad cell costs no tree decoding.
    if (auto fault = ::chunk::region_cell_fault(u.position.x, u.position.y, u.position.z, kChunkLevel)) {
      d.fail(std::move(*fault));
      return;
    }
    decode(d, u.tree);
  });
  // Drops the updates read so far, including one that stopped halfway, so a failed batch leaves an
  // empty list.
  if (!complete) updates.clear();
}

// Per message: fields in wire order.
void encode(PayloadEncoder& e, const cho::RegionsDirty& m) {
  e.count(m.regions.size());
  for (const auto& key : m.regions) encode(e, key);
}
void decode(PayloadDecoder& d, cho::RegionsDirty& m) {
  const std::uint64_t c = d.count();
  m.regions.reserve(d.reserve_count(c, kRegionKeyReserveCap, 16));
  d.for_each_counted(c, [&] { decode(d, m.regions.emplace_back()); });
}

void encode(PayloadEncoder& e, const cho::RegionsLoaded& m) {
  e.count(m.regions.size());
  for (const auto& [key, tree] : m.regions) {
    encode(e, key);
    encode(e, tree);
  }
}
void decode(PayloadDecoder& d, cho::RegionsLoaded& m) {
  const std::uint64_t c = d.count();
  m.regions.reserve(d.reserve_count(c, kRegionPairReserveCap, 16 + kTreeMinWireSize));
  d.for_each_counted(c, [&] {
    // Charges the pair without its key; only the remainder is counted here. The sizeof operand is
    // never evaluated, so regions[0] is fine on an empty vector.
    if (!d.charge(sizeof(m.regions[0]) - sizeof(::chunk::RegionKey))) return;
    auto& [key, tree] = m.regions.emplace_back();
    decode(d, key);
    // After a failed key the tree is left at its default, and the loop ends at its next check.
    if (!d.failed()) decode(d, tree);
  });
}

void encode(PayloadEncoder& e, const cho::RequestRegions& m) {
  e.u8(m.level);
  encode(e, m.regions);
}
void decode(PayloadDecoder& d, cho::RequestRegions& m) {
  // The level comes first on the wire because decoding the region set takes it as an argument.
  m.level = region_level(d);
  if (!d.failed()) decode(d, m.regions, m.level);
}

void encode(PayloadEncoder& e, const cho::SetProvokingRadius& m) { e.u32(m.radius); }
void decode(PayloadDecoder& d, cho::SetProvokingRadius& m) { m.radius = d.u32(); }

void encode(PayloadEncoder& e, const pn::PlayerDestroyVolume& m) { encode(e, m.corner); }
void decode(PayloadDecoder& d, pn::PlayerDestroyVolume& m) { decode(d, m.corner); }

// Writes nothing, as has_empty_payload states for index 5. A field added here would also need that
// function changed, or its frames would be skipped unread.
void encode(PayloadEncoder&, const pn::PlayerJump&) {}
void decode(PayloadDecoder&, pn::PlayerJump&) {}

void encode(PayloadEncoder& e, const pn::PlayerPlaceVolume& m) {
  encode(e, m.corner);
  e.u32(m.material);
}
void decode(PayloadDecoder& d, pn::PlayerPlaceVolume& m) {
  decode(d, m.corner);
  m.material = d.u32();
}

void encode(PayloadEncoder& e, const pn::UpdatePlayer& m) {
  encode(e, m.transform);
  encode(e, m.velocity);
}
void decode(PayloadDecoder& d, pn::UpdatePlayer& m) {
  decode(d, m.transform);
  decode(d, m.velocity);
}

void encode(PayloadEncoder&, const po::PlayerAttemptEditTerrain&) {}
void decode(PayloadDecoder&, po::PlayerAttemptEditTerrain&) {}

void encode(PayloadEncoder& e, const po::PlayerEntered& m) { e.entity(m.entity); }
void decode(PayloadDecoder& d, po::PlayerEntered& m) { m.entity = d.entity(); }

void encode(PayloadEncoder&, const network::on::ChannelFlushed&) {}
void decode(PayloadDecoder&, network::on::ChannelFlushed&) {}

void encode(PayloadEncoder& e, const nco::ChunksResponse& m) { encode_updates(e, m.updates); }
void decode(PayloadDecoder& d, nco::ChunksResponse& m) { decode_updates(d, m.updates); }
void encode(PayloadEncoder& e, const nco::ChunksUpdated& m) { encode_updates(e, m.updates); }
void decode(PayloadDecoder& d, nco::ChunksUpdated& m) { decode_updates(d, m.updates); }

void encode(PayloadEncoder& e, const nco::RequestChunks& m) { encode(e, m.chunks); }
// The level is not sent, unlike in RequestRegions; both ends rely on kChunkLevel.
void decode(PayloadDecoder& d, nco::RequestChunks& m) { decode(d, m.chunks, kChunkLevel); }

void encode(PayloadEncoder& e, const eo::EntityRefreshNeeded& m) {
  e.count(m.entities.size());
  for (Entity entity : m.entities) e.entity(entity);
}
void decode(PayloadDecoder& d, eo::EntityRefreshNeeded& m) {
  const std::uint64_t c = d.count();
  m.entities.reserve(d.reserve_count(c, kEntityReserveCap, 8));
  d.for_each_counted(c, [&] {
    // Each entity costs its 8 wire bytes plus sizeof(Entity) of budget. A refused handle still
    // appends a default Entity, after which the loop stops.
    if (d.charge(sizeof(Entity))) m.entities.push_back(d.entity());
  });
}

void encode(PayloadEncoder& e, const eo::RefreshEntities& m) { encode(e, m.records); }
void decode(PayloadDecoder& d, eo::RefreshEntities& m) { decode(d, m.records); }

void encode(PayloadEncoder& e, const eo::SynchronizeEntities& m) {
  encode(e, m.records);
  e.u64(m.watermark);
}
void decode(PayloadDecoder& d, eo::SynchronizeEntities& m) {
  decode(d, m.records);
  m.watermark = d.u64();
}

// The time travels as formatted text, so format_date_time and parse_date_time have to agree on the
// format.
void encode(PayloadEncoder& e, const timing::world::on::SetTime& m) {
  e.text(timing::world::format_date_time(m.time));
}
void decode(PayloadDecoder& d, timing::world::on::SetTime& m) {
  const std::string text = d.text();
  // Text that failed to arrive comes back empty; returning here avoids parsing it.
  if (d.failed()) return;
  auto parsed = timing::world::parse_date_time(text);
  if (!parsed) {
    d.fail(std::move(parsed).error());
    return;
  }
  m.time = *parsed;
}

// The call to decode is resolved by the type of alternative I. A new overload in this namespace
// must stand above these templates, because ordinary lookup only sees earlier declarations.
template <std::size_t I>
Message decode_one(PayloadDecoder& d) {
  std::variant_alternative_t<I, Message> m;
  decode(d, m);
  return Message(std::in_place_index<I>, std::move(m));
}

using DecodeFn = Message (*)(PayloadDecoder&);
// Entry i handles alternative i, so entry 9 decodes PlayerEntered. An alternative without a
// matching overload stops the build.
constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<DecodeFn, kMessageTypeCount>{&decode_one<I>...};
}(std::make_index_sequence<kMessageTypeCount>{});

template <std::size_t I>
void encode_one(PayloadEncoder& e, const void* m) {
  // The cast is unchecked: the pointer must really refer to the type at index I.
  encode(e, *static_cast<const std::variant_alternative_t<I, Message>*>(m));
}

using EncodeFn = void (*)(PayloadEncoder&, const void*);
constexpr auto kEncoders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<EncodeFn, kMessageTypeCount>{&encode_one<I>...};
}(std::make_index_sequence<kMessageTypeCount>{});

}  // namespace

// Writes only the fields, not the index, so the reader must learn the index some other way.
void encode_payload(PayloadEncoder& e, const Message& message) {
  std::visit([&e](const auto& m) { encode(e, m); }, message);
}

void encode_payload(PayloadEncoder& e, std::uint16_t index, const void* message) {
  BR_ASSERT(index < kMessageTypeCount, "Unrecognized serialization type.");
  kEncoders[index](e, message);
}

Message decode_payload(PayloadDecoder& d, std::uint16_t index) {
  // Valid indexes are 0 to 17. A bad one is treated as a caller's mistake and not as a payload
  // error, so an index from a peer has to be checked before this call.
  BR_ASSERT(index < kMessageTypeCount, "Unrecognized deserialization type.");
  return kDecoders[index](d);
}

}  // namespace network::codec
