// Byte-exact payloads of records and messages, and what the decoder makes of them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "game/network/codec/codec_test_support.h"

namespace network::codec {
namespace {

using namespace testing;
namespace vc = voxel::compression_as;

// Outcome of one decode: decode_plain fills exactly one of the two optionals, so a set message
// means the decoder reported no failure.
struct Decoded {
  std::optional<Message> message;
  std::optional<IoError> error;
};

// Runs the decoder over uncompressed payload bytes. The index picks the message type, because the
// payload itself does not carry it; a wrong index would read the bytes with another type's layout.
// Bytes left over after the last field are not reported here.
Decoded decode_plain(std::uint16_t index, const Bytes& bytes, PayloadLimits limits = {}) {
  SpanSource source(bytes);
  PayloadDecoder decoder(source, limits);
  Message m = decode_payload(decoder, index);
  // decode_payload returns a Message even when a read has failed, so the failure flag has to be
  // asked before the value is used; on failure the half-read message is dropped.
  if (decoder.failed()) return {std::nullopt, decoder.error()};
  return {std::move(m), std::nullopt};
}

// Decodes bytes that must be accepted. A refusal is recorded without ending the test and yields a
// default M, so callers that index into a decoded list assert its size first.
template <class M>
M decode_ok(const Bytes& bytes) {
  Decoded d = decode_plain(kMessageIndex<M>, bytes);
  // The streamed text is evaluated only when the expectation fails, which is exactly when error
  // holds a value to dereference.
  EXPECT_FALSE(d.error) << d.error->text;
  return d.message ? std::get<M>(*d.message) : M{};
}

// Counterpart of decode_ok for payloads that must be refused. If the decode succeeds, the
// expectation here fails and the empty string makes the caller's text comparison fail as well.
template <class M>
std::string decode_error(const Bytes& bytes, PayloadLimits limits = {}) {
  Decoded d = decode_plain(kMessageIndex<M>, bytes, limits);
  EXPECT_TRUE(d.error.has_value());
  return d.error ? d.error->text : "";
}

// Smallest useful tree: the cells and the mask keep their defaults and the extents are set. It
// encodes to 284 bytes, pinned in CompressedTreeBytes: 8 for the count, 64 cells of a 4-byte tag,
// 8 for the mask and 12 for the extents.
vc::CompressedBrickTree unspecified_tree() {
  vc::CompressedBrickTreeInner inner;
  inner.extents = {256, 256, 256};
  return vc::CompressedBrickTree(std::move(inner));
}

// A ChunksUpdated payload holding one update at the origin whose tree bytes are `tree`.
Bytes one_update(const Bytes& tree) { return concat({le64(1), Bytes(12, 0), tree}); }

TEST(Payload, MessageGoldenBytes) {
  namespace pn = entity::player::notify;
  // Kept out of the table because just its size, first coordinate and rotation are pinned, not the
  // whole byte string.
  pn::UpdatePlayer update;
  update.transform.position = {256, 0, 0};
  const struct {
    const char* what;
    Message message;
    // Expected bytes, written out by hand so that a change of field order or width shows up even
    // if encoder and decoder change together. An empty list is still its u64 count:
    // RequestRegions{9, {}} is one level byte and eight zero bytes.
    Bytes bytes;
  } cases[] = {
      {"place volume", pn::PlayerPlaceVolume{{-10, 0, 255}, 5}, hex("F6 FF FF FF 00 00 00 00 FF 00 00 00 05 00 00 00")},
      {"destroy volume", pn::PlayerDestroyVolume{{1, -2, 3}}, hex("01 00 00 00 FE FF FF FF 03 00 00 00")},
      {"entered", entity::player::on::PlayerEntered{{7, 1}}, hex("07 00 00 00 01 00 00 00")},
      {"provoking radius", ::chunk::on::SetProvokingRadius{1000}, hex("E8 03 00 00")},
      {"request regions", ::chunk::on::RequestRegions{9, {}}, hex("09 00 00 00 00 00 00 00 00")},
      {"chunks updated", network::chunk::on::ChunksUpdated{}, Bytes(8, 0)},
      {"request chunks", network::chunk::on::RequestChunks{}, Bytes(8, 0)},
      {"jump", pn::PlayerJump{}, {}},
      {"flushed", network::on::ChannelFlushed{}, {}},
      {"edit acknowledged", entity::player::on::PlayerAttemptEditTerrain{}, {}},
      {"empty synchronize", network::ecs::on::SynchronizeEntities{{}, 0x0102}, concat({le64(0), le64(0x0102)})},
      {"refresh needed", network::ecs::on::EntityRefreshNeeded{{{7, 1}, {2, 3}}},
       concat({le64(2), hex("07 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00")})},
      {"dirty regions", ::chunk::on::RegionsDirty{{::chunk::RegionKey{-512, 0, 1024, 9, {}}}},
       concat({le64(1), hex("00 FE FF FF 00 00 00 00 00 04 00 00 09 00 00 00")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_of(c.message), c.bytes) << c.what;
  }
  const Bytes update_bytes = payload_of(update);
  // 28 bytes of transform (three 4-byte coordinates and four floats) and 24 of velocity (six
  // floats). This is an ASSERT because the slices below would run past the end of a shorter
  // payload.
  ASSERT_EQ(update_bytes.size(), 52u);
  // 256 as a little-endian 32-bit integer. Positions travel as integers; as a float the same value
  // would read 00 00 80 43.
  EXPECT_EQ(Bytes(update_bytes.begin(), update_bytes.begin() + 4), hex("00 01 00 00"));
  // The identity rotation is x, y, z, w = 0, 0, 0, 1.
  EXPECT_EQ(Bytes(update_bytes.begin() + 12, update_bytes.begin() + 28), concat({Bytes(12, 0), hex("00 00 80 3F")}));
}

TEST(Payload, RegionKeyBytes) {
  // A chunk is a level-8 region, 256 units on a side, so the corner is the chunk position times
  // 256: -1 gives -256 and 2 gives 512.
  const ::chunk::RegionKey key = ::chunk::RegionKey::of_chunk({-1, 0, 2});
  EXPECT_EQ(key, (::chunk::RegionKey{-256, 0, 512, 8, {}}));
  // Three 4-byte corner coordinates, the level byte, then the three reserved bytes, which make up
  // the 16.
  const Bytes expected = hex("00 FF FF FF 00 00 00 00 00 02 00 00 08 00 00 00");
  const auto bytes = key.to_bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(::chunk::RegionKey::from_bytes(bytes), key);
  // On the wire the key is written field by field: the same 16 bytes.
  EXPECT_EQ(payload_of(::chunk::on::RegionsDirty{{key}}), concat({le64(1), expected}));
}

TEST(Payload, RegionKeyBuildingAndChildren) {
  // Corners are rounded down to a multiple of 2^level, towards minus infinity and not towards
  // zero: at level 10, 1000 becomes 0 and -1 becomes -1024.
  EXPECT_EQ(::chunk::RegionKey::from_corner({1000, -1, 5}, 10), (::chunk::RegionKey{0, -1024, 0, 10, {}}));
  const ::chunk::RegionKey parent{0, 0, 0, 9, {}};
  // Child index bits choose the upper half along an axis: bit 0 for x, bit 1 for y, bit 2 for z.
  // Index 5 is binary 101, giving (256, 0, 256). The step is 256 because the children of a level-9
  // region are level 8.
  const glm::ivec3 corners[8] = {{0, 0, 0},     {256, 0, 0},   {0, 256, 0},   {256, 256, 0},
                                 {0, 0, 256},   {256, 0, 256}, {0, 256, 256}, {256, 256, 256}};
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(parent.child(i), (::chunk::RegionKey{corners[i].x, corners[i].y, corners[i].z, 8, {}})) << i;
  }
  EXPECT_DEATH((void)::chunk::RegionKey({0, 0, 0, 0, {}}).child(0), "A level-0 region has no children\\.");
  ::chunk::RegionKey other = parent;
  // Reserved bytes count in both equality and hash, so two keys that differ there are different
  // map keys even though they name the same box.
  other.reserved[1] = 1;
  EXPECT_NE(other, parent);
  EXPECT_NE(absl::HashOf(other), absl::HashOf(parent));
}

TEST(Payload, CompressedTreeBytes) {
  // One update at the origin, so the list count and the position come ahead of the tree, as
  // one_update builds them.
  const Bytes unspecified = payload_of(network::chunk::on::ChunksUpdated{{{{0, 0, 0}, unspecified_tree()}}});
  // The count 64, then 64 zero tags, a zero mask, and the extents 256, 256, 256. An unspecified
  // cell has no fields after its tag, which is why the cells take just 256 bytes.
  const Bytes tree_bytes = concat({hex("40 00 00 00 00 00 00 00"), Bytes(256, 0), Bytes(8, 0),
                                   hex("00 01 00 00 00 01 00 00 00 01 00 00")});
  ASSERT_EQ(tree_bytes.size(), 284u);
  EXPECT_EQ(unspecified, one_update(tree_bytes));

  // Fills three of the 64 cells to cover both variants that carry data, and leaves the extents at
  // zero, hence the twelve zero bytes at the end of the expected payload.
  vc::CompressedBrickTreeInner inner;
  inner.contents[0] = vc::Sparse{vc::make_shared_bytes({}), 0};
  inner.contents[1] = vc::Homogenous{0x01020304};
  inner.contents[2] = vc::Sparse{vc::make_shared_bytes({0xAA, 0xBB}), 9};
  inner.mask = 0b111;
  const Bytes mixed = payload_of(network::chunk::on::ChunksUpdated{{{{1, 2, 3}, vc::CompressedBrickTree(inner)}}});
  // Tag 2 is Sparse: tag, u64 buffer length, the bytes, then its u32. Tag 1 is Homogenous: tag and
  // one u32. Cells therefore differ in size (16, 8 and 18 bytes here), so a later cell can be
  // found only by reading those before it.
  const Bytes cells = concat({hex("02 00 00 00"), le64(0), le32(0),  // Sparse with an empty buffer: 16 bytes
                              hex("01 00 00 00 04 03 02 01"), hex("02 00 00 00"), le64(2), hex("AA BB"), le32(9)});
  EXPECT_EQ(mixed, concat({le64(1), hex("01 00 00 00 02 00 00 00 03 00 00 00"), le64(64), cells,
                           Bytes(61 * 4, 0), le64(7), Bytes(12, 0)}));
  const auto back = decode_ok<network::chunk::on::ChunksUpdated>(mixed);
  ASSERT_EQ(back.updates.size(), 1u);
  EXPECT_EQ(back.updates[0].position, glm::ivec3(1, 2, 3));
  // The decoded buffers are allocated anew, so this holds because trees compare by the bytes
  // behind the shared pointers, not by the pointers.
  EXPECT_EQ(back.updates[0].tree, vc::CompressedBrickTree(inner));
}

TEST(Payload, CompressedTreeCellCounts) {
  // A zero mask and zero extents, so that a payload which is wrong in its cells is otherwise
  // complete and the cell error is the one reported.
  const Bytes tail = concat({Bytes(8, 0), Bytes(12, 0)});
  // 63 cells: fails after reading them.
  EXPECT_EQ(decode_error<network::chunk::on::ChunksUpdated>(one_update(concat({le64(63), Bytes(63 * 4, 0), tail}))),
            "invalid length 63, expected A sequence of compression brick elements.");
  // 65 announced: 64 cells are read and the 65th cell's bytes are the start of the mask.
  const Bytes over = one_update(concat({le64(65), Bytes(64 * 4, 0), hex("01 00 00 00"), hex("2A 00 00 00"),
                                        hex("00 01 00 00 00 01 00 00 00 01 00 00")}));
  const auto back = decode_ok<network::chunk::on::ChunksUpdated>(over);
  ASSERT_EQ(back.updates.size(), 1u);
  // The mask is the little-endian u64 right after cell 64: bytes 01 00 00 00 become the low half
  // and 2A 00 00 00 the high half. The extents below still line up, which shows that no 65th cell
  // was consumed.
  EXPECT_EQ(back.updates[0].tree.inner().mask, 0x0000002A'00000001u);
  EXPECT_EQ(back.updates[0].tree.inner().extents, glm::uvec3(256, 256, 256));
  // A cell tag past the three variants.
  EXPECT_EQ(decode_error<network::chunk::on::ChunksUpdated>(
                one_update(concat({le64(64), hex("03 00 00 00"), Bytes(63 * 4, 0), tail}))),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(Payload, RegionSets) {
  // The same block twice: the later mask wins.
  const Bytes twice = concat({le64(2), le32(4), le32(0), le32(static_cast<std::uint32_t>(-8)), le64(1), le32(4),
                              le32(0), le32(static_cast<std::uint32_t>(-8)), le64(0x80)});
  const auto request = decode_ok<network::chunk::on::RequestChunks>(twice);
  ASSERT_EQ(request.chunks.masks.size(), 1u);
  // The second mask replaces the first. Merging the two would have given 0x81.
  EXPECT_EQ(request.chunks.masks.mask(::chunk::BlockKey{4, 0, -8}), 0x80u);

  ::chunk::RegionSet set;
  // A hundred distinct blocks, each with a single set cell. The modulo keeps the shift below 64,
  // where shifting a 64-bit value would be undefined.
  for (int i = 0; i < 100; ++i) set.masks.insert_or_assign({4 * i, -4 * i, 8}, std::uint64_t{1} << (i % 64));
  const Bytes bytes = payload_of(::chunk::on::RequestRegions{10, set});
  // One level byte, the u64 count, then 20 bytes an entry: three 4-byte block coordinates and the
  // 8-byte mask, 2009 bytes in all.
  EXPECT_EQ(bytes.size(), 1u + 8u + 20u * 100u);
  EXPECT_EQ(decode_ok<::chunk::on::RequestRegions>(bytes).regions, set);
}

TEST(Payload, EntityRecords) {
  namespace ecs = network::ecs;
  // No components: L, entity, version, kind.
  ecs::EntityRecord bare{{7, 1}, {}, 5, ecs::RecordKind::Full};
  // The component bytes go first as a byte string, so a record without components starts with a
  // zero length; the entity, the version and the kind follow, Full being variant 1.
  EXPECT_EQ(payload_of(ecs::on::RefreshEntities{ecs::RecordList({bare})}),
            concat({le64(1), le64(0), hex("07 00 00 00 01 00 00 00"), le64(5), le32(1)}));

  // Transform then Velocity: end offsets 34 and 64, L = 64.
  game::world::Transform transform{{256, -1, 3}, glm::quat(1.0f, 0.0f, 0.5f, 0.0f)};
  game::world::Velocity velocity{{1.0f, 2.0f, 3.0f}, {0.0f, -1.0f, 0.0f}};
  Bytes t_bytes, v_bytes;
  {
    // The sinks append to the vectors by reference, and the encoders hold the sinks by reference,
    // so they are declared in this order and live in one scope.
    VectorSink ts(t_bytes), vs(v_bytes);
    PayloadEncoder te(ts), ve(vs);
    encode(te, transform);
    encode(ve, velocity);
    // Both components are far below the 32768-byte staging size, so nothing has reached the
    // vectors yet, and the encoder has no destructor that would hand the bytes over. Without these
    // flushes both vectors would stay empty.
    te.flush();
    ve.flush();
  }
  ASSERT_EQ(t_bytes.size(), kTransformWireSize);
  ASSERT_EQ(v_bytes.size(), kVelocityWireSize);
  ecs::EntityRecord record{{3, 2}, {}, 9, ecs::RecordKind::Delta};
  // Each append writes a 6-byte header, a u32 end offset and a u16 wire index, then the payload.
  // The end offset counts from the start of the whole buffer: 6 + 28 = 34 for the first component,
  // 34 + 6 + 24 = 64 for the second.
  ecs::append_component(record.bytes, 0, t_bytes);
  ecs::append_component(record.bytes, 1, v_bytes);
  EXPECT_EQ(Bytes(record.bytes.begin(), record.bytes.end()),
            concat({le32(34), hex("00 00"), t_bytes, le32(64), hex("01 00"), v_bytes}));
  // component_at returns the component and the offset where it ends, which is where the next
  // header starts. Walking a record means passing that offset back in until it equals the size of
  // the buffer.
  auto first = ecs::component_at({record.bytes.data(), record.bytes.size()}, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.wire_index, 0);
  EXPECT_EQ(first->second, 34u);
  auto second = ecs::component_at({record.bytes.data(), record.bytes.size()}, first->second);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.wire_index, 1);
  EXPECT_EQ(second->second, 64u);
  // A header whose end offset points past the bytes, or inside its own header, is no component.
  const Bytes broken = concat({le32(70), hex("00 00"), Bytes(10, 0)});
  EXPECT_FALSE(ecs::component_at(broken, 0));
  // An end of 5 lies before the end of the 6-byte header itself. Accepting it would give a
  // negative payload length.
  EXPECT_FALSE(ecs::component_at(concat({le32(5), hex("00 00")}), 0));

  // More than 128 bytes moves to the heap and still travels unchanged.
  ecs::EntityRecord big{{1, 1}, {}, 1, ecs::RecordKind::Full};
  // Seven appends of 34 bytes make 238, past the 128-byte mark. All use wire index 0: appending
  // does not refuse a repeated component, and the round trip below keeps the repeats.
  for (int i = 0; i < 7; ++i) ecs::append_component(big.bytes, 0, t_bytes);
  ASSERT_GT(big.bytes.size(), 128u);
  // The shared form writes ascending entity index whatever order it was built in.
  const auto list = ecs::RecordList::shared({record, big, bare});
  const Bytes bytes = payload_of(ecs::on::SynchronizeEntities{list, 77});
  const auto back = decode_ok<ecs::on::SynchronizeEntities>(bytes);
  // Sharing is a property of the sender's list and is not carried on the wire; a decoded list owns
  // its records.
  EXPECT_FALSE(back.records.is_shared());
  ASSERT_EQ(back.records.size(), 3u);
  // Built as indices 3, 1, 7 and read back as 1, 3, 7.
  EXPECT_EQ(back.records.records()[0], big);
  EXPECT_EQ(back.records.records()[1], record);
  EXPECT_EQ(back.records.records()[2], bare);
  EXPECT_EQ(back.watermark, 77u);
}

TEST(Payload, EntityValues) {
  // An entity is one u64 with the generation in the high half and the index in the low half, so in
  // little-endian order the index bytes come first.
  const Bytes gen1_index7 = hex("07 00 00 00 01 00 00 00");
  EXPECT_EQ(decode_ok<entity::player::on::PlayerEntered>(gen1_index7).entity, (Entity{7, 1}));
  // The plain value 7 has an empty high half, so its generation is 0.
  EXPECT_EQ(decode_error<entity::player::on::PlayerEntered>(le64(7)),
            "invalid value: integer `7`, expected an entity with a non-zero generation");
  // The limit on the index is exclusive: 1 << 20 equals the limit and is refused. The generation
  // is 1 and the byte budget is at its maximum, so neither can be the cause of the refusal.
  EXPECT_EQ(decode_error<entity::player::on::PlayerEntered>(le64((std::uint64_t{1} << 32) | (1u << 20)),
                                                            PayloadLimits{~0ull, 1u << 20}),
            "invalid value: entity index 1048576, expected an index below 1048576");
  // The kind is the last field of a record, so everything ahead of it must be valid for the decode
  // to get as far as the bad variant index.
  const Bytes kind2 = concat({le64(1), le64(0), gen1_index7, le64(0), le32(2)});
  EXPECT_EQ(decode_error<network::ecs::on::RefreshEntities>(kind2),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(Payload, WorldTimeText) {
  using timing::world::DateTime;
  const struct {
    // Year, month, day, second of the day, nanosecond. 12 * 3600 + 30 * 60 + 5 is 45005, which
    // prints as 12:30:05. A leap second is second 86399 with 1'000'000'000 or more nanoseconds,
    // printed as second 60 with the excess as its fraction.
    DateTime time;
    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'000'000 gives
    // .250, 1'500'000 gives .001500 and 1'500 needs all nine. Years have at least four digits,
    // with a sign when negative or above 9999.
    const char* text;
  } cases[] = {
      {{1970, 1, 1, 9 * 3600, 0}, "1970-01-01T09:00:00"},
      {{1970, 1, 1, 9 * 3600, 250'000'000}, "1970-01-01T09:00:00.250"},
      {{2031, 5, 20, 12 * 3600 + 30 * 60 + 5, 1'500}, "2031-05-20T12:30:05.000001500"},
      {{2031, 5, 20, 12 * 3600 + 30 * 60 + 5, 1'500'000}, "2031-05-20T12:30:05.001500"},
      {{42, 2, 3, 0, 0}, "0042-02-03T00:00:00"},
      {{12345, 1, 1, 0, 0}, "+12345-01-01T00:00:00"},
      {{-1, 12, 31, 86399, 0}, "-0001-12-31T23:59:59"},
      {{2016, 12, 31, 86399, 1'000'000'000}, "2016-12-31T23:59:60"},
      {{2016, 12, 31, 86399, 1'000'000'007}, "2016-12-31T23:59:60.000000007"},
      {{2024, 2, 29, 3600, 999'999'999}, "2024-02-29T01:00:00.999999999"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = payload_of(timing::world::on::SetTime{c.time});
    const std::string text = c.text;
    EXPECT_EQ(bytes, concat({le64(text.size()), Bytes(text.begin(), text.end())})) << c.text;
    EXPECT_EQ(decode_ok<timing::world::on::SetTime>(bytes).time, c.time) << c.text;
  }
}

TEST(Payload, WorldTimeRefusals) {
  const struct {
    std::string text;
    // Which text is given depends on how far parsing gets: input that stops early, input left
    // over, a character that does not fit the format, or well-formed fields with an impossible
    // value. February 29 is refused because 2031 is not a leap year, and second 61 because 60 is
    // the highest.
    const char* error;
  } cases[] = {
      {"2031-05-20T12:30", "premature end of input"},
      {"2031-05-20T12:30:05.", "premature end of input"},
      {"", "premature end of input"},
      {"2031-05-20T12:30:05Z", "trailing input"},
      {"2031-05-20 12:30:05", "input contains invalid characters"},
      {"hello", "input contains invalid characters"},
      {"2031-13-20T12:30:05", "input is out of range"},
      {"2031-02-29T12:30:05", "input is out of range"},
      {"2031-05-20T24:00:00", "input is out of range"},
      {"2031-05-20T12:30:61", "input is out of range"},
      {"+999999-01-01T00:00:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = concat({le64(c.text.size()), Bytes(c.text.begin(), c.text.end())});
    EXPECT_EQ(decode_error<timing::world::on::SetTime>(bytes), c.error) << c.text;
  }
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The length of 2 is
  // right, so the text is read in full and fails at the encoding check, before any date parsing.
  const std::string bad_utf8 = decode_error<timing::world::on::SetTime>(concat({le64(2), hex("C3 28")}));
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(bad_utf8.rfind("string is not valid utf8", 0), 0u) << bad_utf8;
}

TEST(Payload, ShortAndSurplusPayloads) {
  const Bytes place = payload_of(entity::player::notify::PlayerPlaceVolume{{1, 2, 3}, 4});
  EXPECT_EQ(decode_error<entity::player::notify::PlayerPlaceVolume>(Bytes(place.begin(), place.end() - 1)),
            "io error: failed to fill whole buffer");
  Bytes surplus = place;
  surplus.push_back(0xEE);
  // Decoding stops after the last field, so a trailing byte is ignored and the material is still
  // read as 4.
  EXPECT_EQ(decode_ok<entity::player::notify::PlayerPlaceVolume>(surplus).material, 4u);
  // A string that announces more than there is.
  EXPECT_EQ(decode_error<timing::world::on::SetTime>(concat({le64(~0ull), hex("30 30")})),
            "io error: failed to fill whole buffer");
}

TEST(Payload, NonFiniteFloatsAreRefused) {
  entity::player::notify::UpdatePlayer update;
  // The encoder writes a float's bits unchanged, so payload_of can produce these payloads; the
  // refusal comes from the decoder.
  update.transform.rotation.y = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(decode_error<entity::player::notify::UpdatePlayer>(payload_of(update)),
            "invalid value: floating point `nan`, expected a finite number");
  // Clears the NaN first. The rotation is read before the velocity, so otherwise its error would
  // be reported again and the infinity would not be reached.
  update = {};
  update.velocity.angular.z = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(decode_error<entity::player::notify::UpdatePlayer>(payload_of(update)),
            "invalid value: floating point `-inf`, expected a finite number");
}

TEST(Payload, RegionKeysFromPeersAreChecked) {
  // Each row breaks a single rule and keeps the others, so the expected text does not depend on
  // the order of the checks. For example 0x7FFF'FF00 is a multiple of 256, but adding 256 gives
  // 2^31, one more than a 32-bit integer holds.
  const struct {
    ::chunk::RegionKey key;
    const char* error;
  } cases[] = {
      {{0, 0, 0, 8, {0, 1, 0}}, "invalid value: region key reserved bytes [0, 1, 0], expected zero reserved bytes"},
      {{0, 0, 0, 7, {}}, "invalid value: region level 7, expected a level 8 <= l <= 10"},
      {{0, 0, 0, 200, {}}, "invalid value: region level 200, expected a level 8 <= l <= 10"},
      {{512, 256, 0, 9, {}}, "invalid value: region corner (512, 256, 0) at level 9, expected multiples of 512"},
      // The far side of the region, corner + 2^level, would be 2^31.
      {{0x7FFF'FF00, 0, 0, 8, {}},
       "invalid value: region corner (2147483392, 0, 0) at level 8, expected a region inside the 32-bit coordinate "
       "range"},
      {{0, 0x7FFF'FC00, 0, 10, {}},
       "invalid value: region corner (0, 2147482624, 0) at level 10, expected a region inside the 32-bit coordinate "
       "range"},
      {{0, 0, 0x7FFF'FE00, 9, {}},
       "invalid value: region corner (0, 0, 2147483136) at level 9, expected a region inside the 32-bit coordinate "
       "range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<::chunk::on::RegionsDirty>(payload_of(::chunk::on::RegionsDirty{{c.key}})), c.error);
    // The same keys again, paired with a tree: both messages must apply the same rules with the
    // same texts.
    const Bytes loaded = payload_of(::chunk::on::RegionsLoaded{{{c.key, unspecified_tree()}}});
    EXPECT_EQ(decode_error<::chunk::on::RegionsLoaded>(loaded), c.error);
  }
  EXPECT_EQ(decode_error<::chunk::on::RequestRegions>(payload_of(::chunk::on::RequestRegions{11, {}})),
            "invalid value: region level 11, expected a level 8 <= l <= 10");
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The accepted side of the same limits. 0x7FFF'FE00 is the highest level-8 corner, as its far
  // side 0x7FFF'FF00 still fits and the next corner up is refused above. The lowest corner is the
  // 32-bit minimum itself, a multiple of 1024.
  for (const ::chunk::RegionKey& good : {::chunk::RegionKey{-1024, 0, 1024, 10, {}},
                                         ::chunk::RegionKey{0x7FFF'FE00, 0x7FFF'FE00, 0x7FFF'FE00, 8, {}},
                                         ::chunk::RegionKey{0x7FFF'F800, 0, 0x7FFF'F800, 10, {}},
                                         ::chunk::RegionKey{kMin, kMin, kMin, 10, {}}}) {
    EXPECT_EQ(decode_ok<::chunk::on::RegionsDirty>(payload_of(::chunk::on::RegionsDirty{{good}})).regions,
              std::vector{good});
  }
}

// Chunk positions and region cells from a peer name regions whose boxes must fit 32-bit coordinates: chunk cells
// lie in [-2^23, 2^23 - 2], level-10 cells in [-2^21, 2^21 - 2]. The first cell outside, in mask order, is named.
TEST(Payload, CellsFromPeersStayInRange) {
  const auto text = [](std::int64_t x, std::int64_t y, std::int64_t z, int level) {
    return "invalid value: region cell (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) +
           ") at level " + std::to_string(level) + ", expected a cell inside the 32-bit coordinate range";
  };
  // Highest chunk coordinate, 8388606. Its far side is 8388607 * 256 = 2^31 - 256, which fits; for
  // the next chunk it would be 2^31.
  constexpr std::int32_t kTop8 = (1 << 23) - 2;
  // Cell (x & 3, y & 3, z & 3) of a block owns bit (x & 3) + 4 (y & 3) + 16 (z & 3).
  const auto bit = [](int x, int y, int z) { return std::uint64_t{1} << (x + 4 * y + 16 * z); };
  const struct {
    const char* what;
    std::uint8_t level;  // 0: a RequestChunks of chunk cells
    ::chunk::BlockKey block;
    // Block starts are multiples of 4 here. kTop8 - 2 is 8388604, so in that block x offset 2 is
    // the last cell inside the range and offset 3 the first one outside.
    std::uint64_t mask;
    // Where several cells are set, the text names the outside cell with the lowest bit. In the row
    // below the bottom, bit(3, 0, 0) is bit 3 and bit(2, 3, 3) is bit 62, so x = -8388609 is
    // named.
    std::string error;  // empty: accepted
  } cases[] = {
      {"top chunk", 0, {kTop8 - 2, 0, 0}, bit(2, 0, 0), ""},
      {"one chunk past the top", 0, {kTop8 - 2, 0, 0}, bit(2, 0, 0) | bit(3, 1, 0), text(kTop8 + 1, 1, 0, 8)},
      {"past the top along z", 0, {0, 0, kTop8 - 2}, bit(0, 0, 3), text(0, 0, kTop8 + 1, 8)},
      {"bottom chunk", 0, {-(1 << 23), -(1 << 23), 0}, bit(0, 0, 0), ""},
      {"below the bottom", 0, {-(1 << 23) - 4, 0, 0}, bit(3, 0, 0) | bit(2, 3, 3), text(-(1 << 23) - 1, 0, 0, 8)},
      {"block at the end of 32 bits", 0, {0x7FFF'FFFC, 0, 0}, bit(3, 0, 0), text(0x7FFF'FFFFll, 0, 0, 8)},
      {"empty mask anywhere", 0, {0x7FFF'FFFC, 0, 0}, 0, ""},
      {"top level-10 cell", 10, {0, (1 << 21) - 4, 0}, bit(0, 2, 0), ""},
      {"past the top at level 10", 10, {0, (1 << 21) - 4, 0}, bit(0, 0, 0) | bit(1, 3, 1) | bit(3, 3, 3),
       text(1, (1 << 21) - 1, 1, 10)},
      {"a chunk cell at level 9 too far", 9, {(1 << 22) - 4, 0, 0}, bit(3, 0, 0), text((1 << 22) - 1, 0, 0, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chunk::RegionSet set;
    set.masks.insert_or_assign(c.block, c.mask);
    // RequestChunks carries no level on the wire; its cells are checked as level 8, which is why
    // those rows expect level 8 in the text.
    const Bytes bytes = c.level == 0 ? payload_of(network::chunk::on::RequestChunks{set})
                                     : payload_of(::chunk::on::RequestRegions{c.level, set});
    if (c.error.empty()) {
      const auto decoded = c.level == 0 ? decode_ok<network::chunk::on::RequestChunks>(bytes).chunks
                                        : decode_ok<::chunk::on::RequestRegions>(bytes).regions;
      EXPECT_EQ(decoded, set);
    } else if (c.level == 0) {
      EXPECT_EQ(decode_error<network::chunk::on::RequestChunks>(bytes), c.error);
    } else {
      EXPECT_EQ(decode_error<::chunk::on::RequestRegions>(bytes), c.error);
    }
  }

  // Chunk updates carry a chunk position each.
  network::chunk::on::ChunksUpdated updated;
  updated.updates.push_back({{kTop8, 0, -(1 << 23)}, unspecified_tree()});
  EXPECT_EQ(decode_ok<network::chunk::on::ChunksUpdated>(payload_of(updated)), updated);
  // The first update stays valid, so the refusal shows that the positions after the first are
  // checked too.
  updated.updates.push_back({{0, kTop8 + 1, 0}, unspecified_tree()});
  EXPECT_EQ(decode_error<network::chunk::on::ChunksUpdated>(payload_of(updated)), text(0, kTop8 + 1, 0, 8));
  network::chunk::on::ChunksResponse response;
  response.updates.push_back({{0, 0, -(1 << 23) - 1}, unspecified_tree()});
  EXPECT_EQ(decode_error<network::chunk::on::ChunksResponse>(payload_of(response)), text(0, 0, -(1 << 23) - 1, 8));
}

// A whole block is checked at once only when it lies inside the range; the verdict must be the one a check of each
// set cell gives: blocks at the 32-bit ends and straddling either end of every level's range, along each axis.
TEST(Payload, BlocksAtTheEdgesOfTheRangeGetTheVerdictOfTheirCells) {
  // 64-bit copies of the limits, so that the sums below can go past the 32-bit range without
  // overflowing.
  constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t masks[] = {0,
                                 ~std::uint64_t{0},
                                 1,                                // the first cell only
                                 std::uint64_t{1} << 63,           // the last cell only
                                 0x8000'0000'0000'0001,            // both corners
                                 0x0000'0000'0000'FFFF,            // the lowest layer along z
                                 0x1111'1111'1111'1111,            // the lowest column along x
                                 0x8888'8888'8888'8888};           // the highest column along x
  for (std::uint8_t level = 8; level <= 10; ++level) {
    // For level 8 the range is -8388608 to 8388606, for level 10 it is -2097152 to 2097150. The
    // top is one cell short of symmetric because a region's far side must also fit.
    const std::int64_t lowest = -(std::int64_t{1} << (31 - level));
    const std::int64_t highest = (std::int64_t{1} << (31 - level)) - 2;
    // Many of these starts are not multiples of 4. The decoder takes such blocks as they are, so
    // the range check cannot rely on alignment.
    std::vector<std::int64_t> starts = {kMin32, kMin32 + 1, kMax32 - 3, kMax32, 0};
    // Slides a 4-cell block across both ends. At the bottom, d = -4 is wholly outside, -3 to -1
    // straddle, and 0 is the first block wholly inside. At the top, highest - 3 - d mirrors this:
    // with d = 0 the last cell is exactly the highest.
    for (std::int64_t d = -4; d <= 1; ++d) {
      starts.push_back(lowest + d);
      starts.push_back(highest - 3 - d);
    }
    for (int axis = 0; axis < 3; ++axis) {
      for (const std::int64_t start : starts) {
        for (const std::uint64_t mask : masks) {
          ::chunk::BlockKey block{0, 0, 0};
          block[axis] = static_cast<std::int32_t>(start);
          std::string expected;
          // Reference verdict, computed cell by cell in mask order. The loop ends at the first
          // outside cell, since that is the one the decoder has to name.
          for (int i = 0; i < 64 && expected.empty(); ++i) {
            if ((mask >> i & 1) == 0) continue;
            // Widened before adding: a block starting at the 32-bit maximum has cells up to 3
            // beyond it, and the error text must show those true values.
            const std::int64_t cell[3] = {std::int64_t{block[0]} + (i & 3), std::int64_t{block[1]} + ((i >> 2) & 3),
                                          std::int64_t{block[2]} + (i >> 4)};
            // Checking one axis is enough, because the block starts at 0 on the other two and
            // their cells stay between 0 and 3.
            if (cell[axis] < lowest || cell[axis] > highest) {
              expected = "invalid value: region cell (" + std::to_string(cell[0]) + ", " + std::to_string(cell[1]) +
                         ", " + std::to_string(cell[2]) + ") at level " + std::to_string(level) +
                         ", expected a cell inside the 32-bit coordinate range";
            }
          }
          // The level is converted to int because a uint8_t would be streamed as a character. The
          // hex switch comes last so that it affects the mask alone.
          SCOPED_TRACE(::testing::Message() << "level " << int{level} << " axis " << axis << " start " << start
                                          << " mask " << std::hex << mask);
          ::chunk::RegionSet set;
          set.masks.insert_or_assign(block, mask);
          const Bytes bytes = payload_of(::chunk::on::RequestRegions{level, set});
          if (expected.empty()) {
            EXPECT_EQ(decode_ok<::chunk::on::RequestRegions>(bytes).regions, set);
          } else {
            EXPECT_EQ(decode_error<::chunk::on::RequestRegions>(bytes), expected);
          }
        }
      }
    }
  }
}

// A count read from a peer may say 2^64 - 1 over no data: the loop ends with the first failure, whoever fails.
TEST(Payload, CountedLoopsStopAtTheFirstFailure) {
  const struct {
    const char* what;
    Bytes bytes;
    std::uint64_t count;
    std::uint64_t fail_at;  // the body fails at this index (past the count: never)
    // Expected return value: true when all the counted calls ran without a failure, which includes
    // a count of zero.
    bool complete;
    std::vector<std::uint64_t> seen;  // indices whose read succeeded
  } cases[] = {
      {"none", {}, 0, ~0ull, true, {}},
      {"all", hex("0a 0b 0c"), 3, ~0ull, true, {0, 1, 2}},
      {"announced far past the data", hex("0a 0b"), ~0ull, ~0ull, false, {0, 1}},
      {"the body fails", hex("0a 0b 0c 0d"), 4, 1, false, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpanSource source(c.bytes);
    // A fresh decoder for each case, as a failure stays with the decoder.
    PayloadDecoder d(source);
    std::vector<std::uint64_t> seen;
    std::uint64_t calls = 0;
    const bool complete = d.for_each_counted(c.count, [&](std::uint64_t i) {
      ++calls;
      const std::uint8_t byte = d.u8();
      // After a failed read the returned byte means nothing, so the index is recorded only if the
      // decoder is still good.
      if (!d.failed()) {
        seen.push_back(i);
        EXPECT_EQ(byte, c.bytes[i]);
      }
      // Fails after a successful read, so index 1 is still in seen although the loop ends there.
      // With fail_at at ~0 this is not reached, as the data runs out or the count ends first.
      if (i == c.fail_at) d.fail("stop here");
    });
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(seen, c.seen);
    // When the data runs out, the body has run once more than it has read: two bytes give calls 0,
    // 1 and a failing 2, so 3 calls. When the body itself fails, its last read had succeeded and
    // nothing is added.
    EXPECT_EQ(calls, c.complete ? c.count : seen.size() + (c.fail_at == ~0ull ? 1 : 0));
  }
  // A body that takes no index.
  const Bytes two = hex("01 02");
  SpanSource source(two);
  PayloadDecoder d(source);
  int sum = 0;
  EXPECT_TRUE(d.for_each_counted(2, [&] { sum += d.u8(); }));
  EXPECT_EQ(sum, 3);
}

TEST(Payload, ReservationsAreCapped) {
  // The source is empty on purpose: how much to reserve follows from the announced count and the
  // limits, not from the data present.
  Bytes nothing;
  SpanSource source(nothing);
  PayloadDecoder unbounded(source);
  // The result is the smallest of the announced count, the cap and the number of elements the byte
  // budget can pay for. With default limits the cap decides here, and in the next line the small
  // count does.
  EXPECT_EQ(unbounded.reserve_count(1'000'000'000, kRegionPairReserveCap, 300), 43'690u);
  EXPECT_EQ(unbounded.reserve_count(10, kRegionPairReserveCap, 300), 10u);
  PayloadDecoder budgeted(source, PayloadLimits{3000, ~0u});
  // The budget of 3000 bytes pays for 10 elements of 300 bytes, well below the cap.
  EXPECT_EQ(budgeted.reserve_count(1'000'000'000, kRegionPairReserveCap, 300), 10u);
  // 2^62 * 296 would wrap to exactly 0 in 64 bits and appear to fit the budget, so the announced
  // count must be bounded before any multiplication. 3000 / 296 rounds down to 10.
  EXPECT_EQ(budgeted.reserve_count(std::uint64_t{1} << 62, 43'690, 296), 10u);
}

}  // namespace
}  // namespace network::codec
