// Frames: the type table, round trips of every message, and how frames are taken out of a stream that arrives in
// arbitrary pieces.

#include <gtest/gtest.h>

#include <random>

#include "game/network/codec/codec_test_support.h"

namespace administration::notify {
struct AddPlayer {};
}  // namespace administration::notify

namespace network::codec {
namespace {

using namespace testing;

Bytes frame_of(const Message& m) {
  Bytes out;
  auto r = write_frame(m, out);
  EXPECT_TRUE(r) << r.error().text;
  return out;
}

TEST(Frame, TypeTable) {
  EXPECT_EQ(kMessageIndex<::chunk::on::RegionsDirty>, 0);
  EXPECT_EQ(kMessageIndex<network::on::ChannelFlushed>, 10);
  EXPECT_EQ(kMessageIndex<timing::world::on::SetTime>, 17);
  const auto& registry = MessageRegistry::instance();
  const auto samples = sample_messages();
  ASSERT_EQ(samples.size(), kMessageTypeCount);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].index(), i);
    // The peer pool's identity and full name of each type are the table's.
    const framework::Message shared = share(Message(samples[i]));
    EXPECT_EQ(registry.index_of(shared.type_id()), i) << kMessageTypeNames[i];
    EXPECT_EQ(shared.type_name(), kMessageTypeNames[i]);
  }
  EXPECT_EQ(registry.index_of(framework::type_id<administration::notify::AddPlayer>()), std::nullopt);
}

TEST(Frame, EveryMessageRoundTrips) {
  const DecodeLimits server = DecodeLimits::server();
  const DecodeLimits client = DecodeLimits::client();
  for (const Message& m : sample_messages()) {
    const auto index = static_cast<std::uint16_t>(m.index());
    const Bytes frame = frame_of(m);
    ASSERT_GE(frame.size(), kFrameHeaderSize + 1) << "even an empty payload carries a zstd frame";
    EXPECT_EQ(frame[0] | (frame[1] << 8), index);
    // Exactly one side accepts each type.
    EXPECT_NE(server.accepted.test(index), client.accepted.test(index)) << kMessageTypeNames[index];
    const ReadAll got = read_all(frame, server.accepted.test(index) ? server : client);
    ASSERT_FALSE(got.error) << kMessageTypeNames[index] << ": " << got.error->text;
    ASSERT_EQ(got.messages.size(), 1u);
    ASSERT_EQ(got.messages[0].index(), index);
    EXPECT_EQ(got.messages[0], m) << kMessageTypeNames[index];
    EXPECT_EQ(payload_of(got.messages[0]), payload_of(m)) << kMessageTypeNames[index];
  }
  // Field-level spot checks beyond the re-encoding.
  const auto samples = sample_messages();
  const auto back = read_all(frame_of(samples[11]), client);
  ASSERT_EQ(back.messages.size(), 1u);
  const auto& updates = std::get<network::chunk::on::ChunksResponse>(back.messages[0]).updates;
  const auto& sent = std::get<network::chunk::on::ChunksResponse>(samples[11]).updates;
  ASSERT_EQ(updates.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(updates[i].position, sent[i].position);
    EXPECT_EQ(updates[i].tree, sent[i].tree);
  }
  const auto sync = read_all(frame_of(samples[16]), client);
  EXPECT_EQ(std::get<network::ecs::on::SynchronizeEntities>(sync.messages.at(0)).records,
            std::get<network::ecs::on::SynchronizeEntities>(samples[16]).records);
}

TEST(Frame, ArrivingOneByteAtATime) {
  const Bytes frame = frame_of(entity::player::notify::PlayerPlaceVolume{{-10, 0, 255}, 5});
  ReceiveBuffer buffer;
  FrameReader reader(DecodeLimits::server());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    buffer.append({&frame[i], 1});
    auto r = reader.read_message(buffer);
    ASSERT_TRUE(r) << r.error().text;
    if (i + 1 < frame.size()) {
      ASSERT_FALSE(r->has_value()) << "byte " << i;
      // The index is taken as soon as its two bytes are there; the rest only once the whole frame is.
      EXPECT_EQ(reader.pending_index().has_value(), i >= 1);
      EXPECT_EQ(buffer.size(), i >= 1 ? i - 1 : i + 1);
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(std::get<entity::player::notify::PlayerPlaceVolume>(**r).material, 5u);
      EXPECT_FALSE(reader.pending_index());
      EXPECT_EQ(buffer.size(), 0u);
    }
  }
}

TEST(Frame, FramesFollowingEachOther) {
  namespace pn = entity::player::notify;
  // Two frames in one read; a frame whose payload has surplus bytes; a payload split into two zstd frames.
  const Bytes place = payload_of(pn::PlayerPlaceVolume{{1, 2, 3}, 4});
  Bytes surplus = place;
  surplus.insert(surplus.end(), {9, 9, 9, 9, 9});
  const Bytes half1(place.begin(), place.begin() + 7), half2(place.begin() + 7, place.end());
  Bytes split = concat({zstd_context::compress_frame(half1, 0), zstd_context::compress_frame(half2, 0)});
  split = concat({hex("06 00"), le32(static_cast<std::uint32_t>(split.size())), split});
  const Bytes stream = concat({frame_of(pn::PlayerDestroyVolume{{7, 8, 9}}), frame_around(6, surplus), split,
                               frame_of(pn::PlayerJump{})});
  const ReadAll got = read_all(stream, DecodeLimits::server());
  ASSERT_FALSE(got.error) << got.error->text;
  ASSERT_EQ(got.messages.size(), 4u);
  EXPECT_EQ(std::get<pn::PlayerDestroyVolume>(got.messages[0]).corner, glm::ivec3(7, 8, 9));
  EXPECT_EQ(std::get<pn::PlayerPlaceVolume>(got.messages[1]).material, 4u);
  EXPECT_EQ(std::get<pn::PlayerPlaceVolume>(got.messages[2]).corner, glm::ivec3(1, 2, 3));
  EXPECT_TRUE(std::holds_alternative<pn::PlayerJump>(got.messages[3]));
}

TEST(Frame, LargePayloadAfterAFixedBufferDecompressionOnThisThread) {
  // Worker jobs decompress cells straight into their destination on whichever thread runs them, the server and
  // main threads included; the streaming reads of a frame on that thread afterwards must not inherit that mode.
  const Bytes cell = zstd_context::compress_frame(Bytes(100, 7), 0);
  Bytes destination(100);
  {
    auto context = zstd_context::decompression_context();
    ASSERT_TRUE(zstd_context::decompress_frame_into(context, cell, destination));
  }
  // A payload far larger than one read of the decoder.
  const Message m = network::chunk::on::ChunksUpdated{{{{1, 2, 3}, sample_tree(1, 20000)}}};
  const ReadAll got = read_all(frame_of(m), DecodeLimits::client());
  ASSERT_FALSE(got.error) << got.error->text;
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0], m);
}

TEST(Frame, EmptyPayloadTypesAreNotDecompressed) {
  // Bytes that are no zstd frame at all: the three empty-payload types skip them unread.
  for (std::uint16_t index : {8, 10}) {
    const Bytes frame = concat({Bytes{static_cast<std::uint8_t>(index), 0}, le32(3), hex("DE AD 00")});
    const ReadAll got = read_all(concat({frame, frame}), DecodeLimits::client());
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[1].index(), index);
  }
  const ReadAll jump = read_all(concat({hex("05 00"), le32(0)}), DecodeLimits::server());
  ASSERT_EQ(jump.messages.size(), 1u);
}

TEST(Frame, UnregisteredTypeIsNotSerialized) {
  Bytes out = {1, 2, 3};
  auto r = MessageRegistry::instance().serialize(framework::Message::make(administration::notify::AddPlayer{}), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Cannot serialize message of type administration::notify::AddPlayer");
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  // A registered one appends after what the write buffer held.
  ASSERT_TRUE(MessageRegistry::instance().serialize(framework::Message::make(network::on::ChannelFlushed{}), out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{1, 2, 3, 10, 0}));
  // A shared message frames exactly as its value does.
  const auto samples = sample_messages();
  Bytes shared, plain;
  ASSERT_TRUE(MessageRegistry::instance().serialize(share(Message(samples[16])), shared));
  ASSERT_TRUE(write_frame(samples[16], plain));
  EXPECT_EQ(shared, plain);
}

// What a frame may take at most is known before it is compressed: no frame takes more, an incompressible one
// little less, and a type that cannot be framed fails as its framing would.
TEST(Frame, BoundCoversEveryFrame) {
  const auto& registry = MessageRegistry::instance();
  std::vector<Message> messages = sample_messages();
  // Bytes no compressor can shrink, in cells of 200 KiB: over one compressed block each.
  std::mt19937 random(5);
  network::chunk::on::ChunksResponse noise;
  for (int i = 0; i < 3; ++i) {
    namespace vc = voxel::compression_as;
    std::vector<std::uint8_t> bytes(200 << 10);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    vc::CompressedBrickTreeInner inner;
    inner.contents[0] = vc::Sparse{vc::make_shared_bytes(std::move(bytes)), 1};
    noise.updates.push_back({{i, 0, 0}, vc::CompressedBrickTree(std::move(inner))});
  }
  messages.push_back(noise);
  for (const Message& m : messages) {
    const framework::Message shared = share(Message(m));
    const std::size_t framed = frame_of(m).size();
    auto bound = registry.frame_bound(shared);
    ASSERT_TRUE(bound) << bound.error().text;
    EXPECT_LE(framed, *bound) << kMessageTypeNames[m.index()];
    EXPECT_LE(*bound, payload_of(m).size() + payload_of(m).size() / 128 + 256) << kMessageTypeNames[m.index()];
  }
  auto refused = registry.frame_bound(framework::Message::make(administration::notify::AddPlayer{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Cannot serialize message of type administration::notify::AddPlayer");
}

TEST(Frame, UnknownIndexKeepsItPending) {
  ReceiveBuffer buffer;
  buffer.append(hex("12 00 01 00 00 00 00"));
  FrameReader reader(DecodeLimits::unbounded());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = reader.read_message(buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Unrecognized deserialization type 18.");
    EXPECT_EQ(reader.pending_index(), 18);
  }
}

}  // namespace
}  // namespace network::codec
