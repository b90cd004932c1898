/*
 * Builds byte strings, frames and sample messages for the codec's tests, and reads bytes back into
 * messages. Payloads come from the real encoder, and frame_around puts a compressed payload behind
 * a type index and a length, so a test can pair an index with bytes of its choice. read_all runs
 * the other way, through a ReceiveBuffer and a FrameReader. The sample values are fixed functions
 * of their arguments, so two calls give equal input.
 */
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
  // Words are split at whitespace, and empty text gives no bytes. std::stoul throws on a word that
  // does not start as a hex number, and the cast keeps the low byte only, so "1FF" gives FF.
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
  // Shifting puts the low byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00 00
  // 00 00 00.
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
  // The encoder must be flushed before out is returned, or bytes it still holds would be missing.
  encoder.flush();
  return out;
}
inline Bytes payload_of(const Message& message) {
  // Inside the visitor m has its concrete type, so the template above is the better match and this
  // overload does not call itself.
  return std::visit([](const auto& m) { return payload_of(m); }, message);
}

// A frame around raw payload bytes: the type index, the length and the bytes compressed as one frame.
inline Bytes frame_around(std::uint16_t index, const Bytes& payload) {
  Bytes compressed = zstd_context::compress_frame(payload, 0);
  // The length counts the compressed bytes, not the plain payload or the six header bytes. Index 5
  // with 30 compressed bytes gives 05 00 1E 00 00 00 and 36 bytes in all.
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
      // Messages read before the error stay in the result.
      result.error = r.error();
      return result;
    }
    // No error and no message means the buffer holds no further whole message, so error stays
    // empty here.
    if (!r->has_value()) return result;
    result.messages.push_back(std::move(**r));
  }
}

// A compressed tree with every kind of cell; the sparse buffers are opaque to the codec.
inline voxel::compression_as::CompressedBrickTree sample_tree(std::uint32_t seed, std::size_t sparse_bytes = 40) {
  namespace vc = voxel::compression_as;
  vc::CompressedBrickTreeInner inner;
  for (unsigned i = 0; i < vc::CELL_COUNT; ++i) {
    // The kinds rotate with the seed. With seed 1, cell 0 is Homogenous with value 977, cell 1 is
    // Sparse with 2 nodes and cell 2 stays Unspecified.
    switch ((i + seed) % 3) {
      case 0:
        break;
      case 1:
        inner.contents[i] = vc::Homogenous{seed * 977u + i};
        break;
      case 2: {
        std::vector<std::uint8_t> buffer(sparse_bytes);
        // The sum wraps to one byte; for seed 1 and cell 1 the buffer starts 32, 39, 46.
        for (std::size_t b = 0; b < buffer.size(); ++b) buffer[b] = static_cast<std::uint8_t>(seed + i * 31 + b * 7);
        inner.contents[i] = vc::Sparse{vc::make_shared_bytes(std::move(buffer)), i + 1};
        break;
      }
    }
  }
  inner.mask = 0xF0F0F0F0F0F0F0F0ull ^ seed;
  inner.extents = {256, 256, 128};
  return vc::CompressedBrickTree(std::move(inner));
}

// One message of each of the 18 types, in wire order, with every field set.
inline std::vector<Message> sample_messages() {
  namespace ecs = network::ecs;
  ::chunk::RegionSet set;
  // Sets the lowest and the highest bit of the mask.
  set.masks.insert_or_assign({4, -8, 12}, 0x8000000000000001ull);
  ecs::EntityRecord record{{5, 2}, {}, 11, ecs::RecordKind::Full};
  ecs::append_component(record.bytes, 3, std::vector<std::uint8_t>{1, 2, 3});
  ecs::EntityRecord other{{2, 9}, {}, 12, ecs::RecordKind::Delta};
  std::vector<Message> m;
  m.emplace_back(::chunk::on::RegionsDirty{{{-512, 512, 0, 9, {}}, {0, 0, 1024, 10, {}}}});
  m.emplace_back(::chunk::on::RegionsLoaded{{{{256, 0, -256, 8, {}}, sample_tree(1)}, {{0, 0, 0, 10, {}}, sample_tree(2)}}});
  m.emplace_back(::chunk::on::RequestRegions{9, set});
  m.emplace_back(::chunk::on::SetProvokingRadius{1000});
  m.emplace_back(entity::player::notify::PlayerDestroyVolume{{-9, 100, 7}});
  m.emplace_back(entity::player::notify::PlayerJump{});
  m.emplace_back(entity::player::notify::PlayerPlaceVolume{{1, -2, 3}, 7});
  m.emplace_back(entity::player::notify::UpdatePlayer{{{300, -5, 70000}, glm::quat(0.5f, 0.5f, -0.5f, 0.5f)},
                                                       {{1.5f, 0.0f, -2.0f}, {0.0f, 0.25f, 0.0f}}});
  m.emplace_back(entity::player::on::PlayerAttemptEditTerrain{});
  m.emplace_back(entity::player::on::PlayerEntered{{3, 1}});
  m.emplace_back(network::on::ChannelFlushed{});
  m.emplace_back(network::chunk::on::ChunksResponse{{{{1, 0, -1}, sample_tree(3)}, {{2, 0, 0}, sample_tree(4)},
                                                     {{3, 0, 0}, sample_tree(5)}, {{4, 0, 0}, sample_tree(6)},
                                                     {{5, 0, 0}, sample_tree(7)}}});
  m.emplace_back(network::chunk::on::ChunksUpdated{{{{0, 1, 0}, sample_tree(8)}}});
  m.emplace_back(network::chunk::on::RequestChunks{set});
  m.emplace_back(network::ecs::on::EntityRefreshNeeded{{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}});
  m.emplace_back(network::ecs::on::RefreshEntities{ecs::RecordList::shared({record, other})});
  // This list keeps the order given, while the shared one above is sorted by entity index.
  // Equality compares records only, so either form can equal its decoded copy.
  m.emplace_back(network::ecs::on::SynchronizeEntities{ecs::RecordList({other, record}), 123456789});
  // 45005 seconds are 12:30:05, and 1,500 ns need all nine fraction digits:
  // 2031-05-20T12:30:05.000001500.
  m.emplace_back(timing::world::on::SetTime{{2031, 5, 20, 45005, 1'500}});
  return m;
}

}  // namespace network::codec::testing
