/*
 * Pins the bytes of component records and the rules for applying them, since both sides have to
 * agree on each of them. Most cases write records from a source world or build payloads by hand,
 * then compare the bytes or apply them to another world and look at what it holds. They cover the
 * list order, the length and value checks, floats kept bit for bit, rotation scaling and the walk
 * over damaged records. The hand-built numbers are copied in host byte order, so they match the
 * wire on a little-endian host.
 */
#include "game/network/ecs/synchronizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game/network/codec/components.h"
#include "game/network/codec/payload_encoder.h"

namespace network::ecs {
namespace {

using game::voxel::VoxelVolume;
using game::world::Collider;
using game::world::InanimateObject;
using game::world::Player;
using game::world::Skybox;
using game::world::SkyboxClouds;
using game::world::SkyboxFog;
using game::world::Snowstorm;
using game::world::Transform;
using game::world::Velocity;
using Bytes = std::vector<std::uint8_t>;

// Gives two upper-case digits per byte with single spaces between, so 10 and 0 become "0A 00" and
// expected bytes can be written as plain strings.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}
std::string hex(const EntityRecord::Bytes& bytes) { return hex(std::span(bytes.data(), bytes.size())); }

// The position shows byte order and sign: 256 is 00 01 00 00 and -512 is 00 FE FF FF. Four times
// 0.5 squared is 1, so the rotation has unit length and is applied unchanged.
Transform sample_transform() {
  Transform t;
  t.position = {256, -512, 0};
  t.rotation.x = t.rotation.y = t.rotation.z = t.rotation.w = 0.5f;
  return t;
}
Velocity sample_velocity() { return Velocity{{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -2.5f}}; }

// The version and kind belong to the record around the components; they do not show up in the
// bytes compared here.
EntityRecord record_of(const ::ecs::World& world, Entity entity) {
  EntityRecord record{entity, {}, 1, RecordKind::Full};
  write_all_components(build_synchronizer_lists(), record, world);
  return record;
}

TEST(Synchronizers, ListsHoldTheTenComponentsInWireOrder) {
  const SynchronizerLists lists = build_synchronizer_lists();
  const std::vector<std::string_view> expected = {"Transform", "Velocity",     "Collider",  "InanimateObject",
                                                  "Player",    "Skybox",       "SkyboxClouds", "SkyboxFog",
                                                  "Snowstorm", "VoxelVolume"};
  ASSERT_EQ(lists.delta_synchronizers.size(), 2u);
  ASSERT_EQ(lists.tracked_synchronizers.size(), 8u);
  for (std::uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lists.find(i)->component_name(), expected[i]) << i;
  // The ten components take indices 0 to 9, so 10 is the first that names nothing, and 0xFFFF is
  // the largest a 16-bit index can hold.
  EXPECT_EQ(lists.find(10), nullptr);
  EXPECT_EQ(lists.find(0xFFFF), nullptr);

  const SynchronizerLists copy = clone_synchronizer_lists(lists);
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    // Different addresses show that the copy owns its objects, so it stays usable when the source
    // lists are replaced.
    EXPECT_NE(copy.find(i), lists.find(i));
    EXPECT_EQ(copy.find(i)->component_name(), expected[i]);
  }

  // Index 2 names Collider whatever the length of the tracked list.
  SynchronizerLists short_tracked = clone_synchronizer_lists(lists);
  short_tracked.tracked_synchronizers.resize(1);
  EXPECT_EQ(short_tracked.find(2)->component_name(), "Collider");
  // Index 3 less the two delta synchronisers is slot 1, past a list cut to one entry.
  EXPECT_EQ(short_tracked.find(3), nullptr);
}

TEST(Synchronizers, RecordsAreByteExact) {
  ::ecs::World world;
  const Entity collider_player = world.spawn(Collider::kNone, Player{});
  const Entity moving = world.spawn(sample_transform(), sample_velocity());
  const Entity velocity_only = world.spawn(sample_velocity());
  const Entity sky = world.spawn(Skybox{});
  const Entity volume = world.spawn(VoxelVolume{});
  const Entity bare = world.spawn();
  Entity dead = world.spawn(Player{});
  world.despawn(dead);

  // End offsets count from the start of the whole byte string. Collider ends at 6 + 4 = 10 (0A),
  // and Player, a header alone, at 10 + 6 = 16 (10).
  EXPECT_EQ(hex(record_of(world, collider_player).bytes), "0A 00 00 00 02 00 00 00 00 00 10 00 00 00 04 00");
  // 0x22 is 34: a 6-byte header, three 4-byte integers and four floats.
  const std::string transform_record =
      "22 00 00 00 00 00 00 01 00 00 00 FE FF FF 00 00 00 00 00 00 00 3F 00 00 00 3F 00 00 00 3F 00 00 00 3F";
  // The second component ends at 34 + 6 + 24 = 64, which is 0x40.
  EXPECT_EQ(hex(record_of(world, moving).bytes),
            transform_record +
                " 40 00 00 00 01 00 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20 C0");
  // Without a Transform before it, the same Velocity ends at 30 (1E) but keeps index 1, because an
  // absent component leaves no gap in the bytes and no shift in the numbering.
  EXPECT_EQ(hex(record_of(world, velocity_only).bytes),
            "1E 00 00 00 01 00 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20 C0");
  const EntityRecord sky_record = record_of(world, sky);
  ASSERT_EQ(sky_record.bytes.size(), 110u);
  // 0x6E is 110, the header and 104 bytes of Skybox payload.
  EXPECT_EQ(hex(std::span(sky_record.bytes.data(), 6)), "6E 00 00 00 05 00");
  EXPECT_EQ(hex(record_of(world, volume).bytes), "06 00 00 00 09 00");
  EXPECT_TRUE(record_of(world, bare).bytes.empty());
  // A despawned entity writes nothing, just like one without components; the two records cannot be
  // told apart by their bytes.
  EXPECT_TRUE(record_of(world, dead).bytes.empty());

  // Every component at once: the largest record there is.
  const Entity all = world.spawn(sample_transform(), sample_velocity(), Collider::kNone, InanimateObject{}, Player{},
                                 Skybox{}, SkyboxClouds{}, SkyboxFog{}, Snowstorm{}, VoxelVolume{});
  // Ten headers take 60 bytes. The payloads add 28 + 24 for the delta components, 4 for Collider,
  // 104 for Skybox, 32 for SkyboxClouds and 8 each for SkyboxFog and Snowstorm; the other three
  // are empty. That makes 60 + 208 = 268.
  EXPECT_EQ(record_of(world, all).bytes.size(), 268u);
}

TEST(Synchronizers, DeltaFormsMatchTheCodecsPlayerUpdateFields) {
  Bytes codec;
  {
    codec::VectorSink sink(codec);
    codec::PayloadEncoder encoder(sink);
    codec::encode(encoder, sample_transform());
    codec::encode(encoder, sample_velocity());
    encoder.flush();
  }
  ::ecs::World world;
  const EntityRecord record = record_of(world, world.spawn(sample_transform(), sample_velocity()));
  // The codec writes no component headers, so both are cut out: bytes 6 to 34 are the Transform
  // payload, and after the header at 34 the Velocity payload runs from 40 to the end.
  Bytes ours(record.bytes.begin() + 6, record.bytes.begin() + 34);
  ours.insert(ours.end(), record.bytes.begin() + 40, record.bytes.end());
  EXPECT_EQ(hex(ours), hex(codec));
}

// Applies one component's payload with the synchroniser of `wire_index`.
bool apply_one(std::uint32_t wire_index, const Bytes& payload, ::ecs::World& world, Entity entity) {
  // The lists are a temporary that lives until the end of this statement, so the pointer from find
  // must not be kept beyond it.
  return build_synchronizer_lists().find(wire_index)->apply_component(entity, payload, world);
}
Bytes floats(std::initializer_list<float> values, std::size_t extra = 0) {
  // The extra bytes stay zero behind the floats: one float and 100 extra give the 104 bytes of a
  // Skybox.
  Bytes out(values.size() * 4 + extra, 0);
  std::size_t i = 0;
  for (float v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
  return out;
}

TEST(Synchronizers, ApplyChecksEveryPayloadBeforeTouchingTheWorld) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::uint32_t index;
    Bytes payload;
    bool ok;
  };
  // Twelve zero bytes of position, then the floats 0, 0, 0, 1, a rotation of unit length.
  const Bytes transform_28 = [] {
    Bytes b(12, 0);
    const Bytes r = floats({0, 0, 0, 1});
    b.insert(b.end(), r.begin(), r.end());
    return b;
  }();
  Bytes transform_27(transform_28.begin(), transform_28.end() - 1);
  Bytes transform_40 = transform_28;
  transform_40.resize(40, 0xAB);
  Bytes transform_nan = transform_28;
  // Offset 12 is the first float of the rotation, right behind the three integers.
  std::memcpy(transform_nan.data() + 12, &nan, 4);
  // All four rotation floats are zero here, and a length of zero cannot be scaled to one.
  const Bytes transform_no_direction(28, 0);
  // The lengths are minimums: one byte short fails, surplus bytes are ignored. Value checks differ
  // by component: Transform refuses a NaN rotation and Velocity an infinity, Skybox takes a NaN as
  // it comes, and Collider refuses variant 1.
  const std::vector<Case> cases = {
      {"Transform 27 bytes", 0, transform_27, false},
      {"Transform 28 bytes", 0, transform_28, true},
      {"Transform 40 bytes", 0, transform_40, true},
      {"Transform NaN rotation", 0, transform_nan, false},
      {"Transform rotation without a direction", 0, transform_no_direction, false},
      {"Velocity 23 bytes", 1, Bytes(23, 0), false},
      {"Velocity 24 bytes", 1, Bytes(24, 0), true},
      {"Velocity infinite", 1, floats({0, 0, 0, 0, inf, 0}), false},
      {"Collider variant 0", 2, Bytes{0, 0, 0, 0}, true},
      {"Collider variant 0, 6 bytes", 2, Bytes{0, 0, 0, 0, 7, 7}, true},
      {"Collider variant 1", 2, Bytes{1, 0, 0, 0}, false},
      {"Collider 3 bytes", 2, Bytes{0, 0, 0}, false},
      {"InanimateObject empty", 3, Bytes{}, true},
      {"Player empty", 4, Bytes{}, true},
      {"Player with bytes", 4, Bytes{1, 2, 3}, true},
      {"Skybox 103 bytes", 5, Bytes(103, 0), false},
      {"Skybox NaN", 5, floats({nan}, 100), true},
      {"SkyboxClouds 31 bytes", 6, Bytes(31, 0), false},
      {"SkyboxFog 8 bytes", 7, Bytes(8, 0), true},
      {"Snowstorm 7 bytes", 8, Bytes(7, 0), false},
      {"Snowstorm 8 bytes", 8, Bytes(8, 1), true},
      {"VoxelVolume empty", 9, Bytes{}, true},
  };
  for (const Case& c : cases) {
    ::ecs::World world;
    // The entity starts with one component, so the InanimateObject case replaces a component while
    // the others insert one.
    const Entity entity = world.spawn(InanimateObject{});
    EXPECT_EQ(apply_one(c.index, c.payload, world, entity), c.ok) << c.name;
    // A decoding failure is reported for an entity the world does not know as well.
    const Entity unknown{entity.index + 5, 1};
    EXPECT_EQ(apply_one(c.index, c.payload, world, unknown), c.ok) << c.name;
    // Still one entity: applying to an unknown one must not create it.
    EXPECT_EQ(world.size(), 1u) << c.name;
  }
}

TEST(Synchronizers, ApplyInsertsOrReplacesBitForBit) {
  ::ecs::World world;
  const Entity entity = world.spawn(Player{}, Skybox{});
  Skybox sky;
  // A negative zero compares equal to zero, so an ordinary comparison could not tell whether the
  // sign survived. That is why the bytes and the sign bit are checked below.
  sky.sun_size = -0.0f;
  const std::uint32_t payload_nan = 0x7FC0'1234u;  // a NaN with a payload
  sky.moon_size = std::bit_cast<float>(payload_nan);
  sky.rotation.x = 0.25f;
  ::ecs::World source;
  const Entity from = source.spawn(sky, sample_transform());
  // The component bytes name no entity, so those written from one world can be put into a record
  // for an entity of another.
  const EntityRecord record{entity, record_of(source, from).bytes, 1, RecordKind::Full};
  auto applied = apply_component_records(build_synchronizer_lists(), record, world);
  ASSERT_TRUE(applied);
  // Two components were applied: the Transform is inserted and the Skybox replaced.
  EXPECT_EQ(*applied, 2u);
  const Skybox* got = world.get<Skybox>(entity);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::memcmp(got, &sky, sizeof(Skybox)), 0);  // -0 and the NaN payload arrive as sent
  EXPECT_TRUE(std::signbit(got->sun_size));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got->moon_size), payload_nan);
  // A component missing from the record is left in place; applying does not remove anything.
  EXPECT_TRUE(world.has<Player>(entity));
  EXPECT_EQ(*world.get<Transform>(entity), sample_transform());
  EXPECT_EQ(world.size(), 1u);

  // An entity the world does not hold: nothing changes, and it is no error.
  const EntityRecord stale{{entity.index, entity.generation + 1}, record.bytes, 1, RecordKind::Full};
  // Success here means that the bytes decoded, not that the world changed.
  EXPECT_TRUE(apply_component_records(build_synchronizer_lists(), stale, world));
  EXPECT_EQ(world.size(), 1u);
}

// A received rotation about unit length arrives bit for bit; one far from it arrives at unit length.
TEST(Synchronizers, ApplyBringsARotationFarFromUnitLengthToIt) {
  struct Case {
    glm::quat sent;  // (w, x, y, z)
    glm::quat applied;
  };
  // The squared length is 0.75 + 0.50049 squared, about 1.0005, close enough to one to be kept as
  // sent.
  const glm::quat near_unit(0.5f, 0.5f, 0.5f, 0.50049f);
  const float half_root_two = static_cast<float>(1.0 / std::sqrt(2.0));
  // The square of 3e38 exceeds the largest float, so a length taken from plain float squares would
  // be infinite. The expected results, 1 over the root of 2 with the signs kept, need a scaling
  // that gets round this. The last two cases shorten a rotation of length 2 and stretch one of
  // length 0.002.
  const Case cases[] = {
      {near_unit, near_unit},
      {glm::quat(3e38f, 3e38f, 0.0f, 0.0f), glm::quat(half_root_two, half_root_two, 0.0f, 0.0f)},
      {glm::quat(-3e38f, 3e38f, 0.0f, 0.0f), glm::quat(-half_root_two, half_root_two, 0.0f, 0.0f)},
      {glm::quat(0.0f, 0.0f, 2.0f, 0.0f), glm::quat(0.0f, 0.0f, 1.0f, 0.0f)},
      {glm::quat(0.0f, 0.0f, 0.0f, 0.002f), glm::quat(0.0f, 0.0f, 0.0f, 1.0f)},
  };
  for (const Case& c : cases) {
    ::ecs::World source;
    const Entity from = source.spawn(Transform{{1, 2, 3}, c.sent});
    ::ecs::World world;
    const Entity entity = world.spawn();
    const EntityRecord record{entity, record_of(source, from).bytes, 1, RecordKind::Full};
    ASSERT_TRUE(apply_component_records(build_synchronizer_lists(), record, world));
    const Transform* got = world.get<Transform>(entity);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->position, glm::ivec3(1, 2, 3));
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got->rotation[i], c.applied[i]) << c.sent[i] << ", component " << i;
    if (c.sent == near_unit) {
      // EXPECT_FLOAT_EQ allows a few units in the last place, so the case that must stay untouched
      // is also compared byte for byte.
      EXPECT_EQ(std::memcmp(&got->rotation, &near_unit, sizeof(glm::quat)), 0);
    }
  }
}

// Snowstorm's two floats go across bit for bit: a negative zero and a NaN with a payload arrive as sent, and are
// still floats there, as change detection compares them: the negative zero equal to zero, the NaN to nothing.
TEST(Synchronizers, SnowstormGoesAcrossBitForBit) {
  Snowstorm sent;
  const std::uint32_t negative_zero = 0x8000'0000u, payload_nan = 0x7FC0'1234u;
  static_assert(sizeof(sent.first) == 4 && sizeof(sent.second) == 4);
  // The bits are copied in directly, so no float conversion or arithmetic can alter the NaN before
  // it is written.
  std::memcpy(&sent.first, &negative_zero, 4);
  std::memcpy(&sent.second, &payload_nan, 4);
  ::ecs::World source;
  const EntityRecord written = record_of(source, source.spawn(sent));
  // The record ends at 6 + 8 = 14 (0E). The negative zero follows the header as 00 00 00 80, then
  // the NaN as 34 12 C0 7F.
  EXPECT_EQ(hex(written.bytes), "0E 00 00 00 08 00 00 00 00 80 34 12 C0 7F");
  ::ecs::World world;
  const Entity entity = world.spawn();
  ASSERT_TRUE(apply_component_records(build_synchronizer_lists(), {entity, written.bytes, 1, RecordKind::Full}, world));
  const Snowstorm* got = world.get<Snowstorm>(entity);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::memcmp(got, &sent, sizeof(Snowstorm)), 0);
  EXPECT_TRUE(got->first == 0.0f && std::signbit(got->first)) << "the negative zero is not a float's";
  EXPECT_TRUE(std::isnan(got->second)) << "the NaN is not a float's";
  EXPECT_FALSE(*got == sent) << "a value holding a NaN equals its copy: change detection would miss the change";
  Snowstorm zero;
  const std::uint32_t positive_zero = 0, one = 0x3F80'0000u;
  std::memcpy(&zero.first, &positive_zero, 4);
  // The second float is an ordinary 1.0, because a NaN there would make the values unequal
  // whatever the zeros do.
  std::memcpy(&zero.second, &one, 4);
  Snowstorm negative = zero;
  std::memcpy(&negative.first, &negative_zero, 4);
  EXPECT_TRUE(zero == negative) << "a negative zero for zero would count as a change";
}

TEST(Synchronizers, ComponentRecordWalkStopsAtTheFirstBadRecord) {
  // Builds the six bytes in front of a payload: the end offset counted from the start of all
  // bytes, then the wire index.
  const auto header = [](std::uint32_t end, std::uint16_t index) {
    Bytes b(6);
    std::memcpy(b.data(), &end, 4);
    std::memcpy(b.data() + 4, &index, 2);
    return b;
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Player has no payload, so its record ends at 6, right behind its own header.
  const Bytes player = header(6, 4);  // a first good record: Player
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<RecordError> error;
    bool has_player;
    bool has_volume;
  };
  // After Player, the next header fills bytes 6 to 12, so 12 is the only valid end for an empty
  // payload there: 11 lies before the payload and 13 past the bytes. In the undecodable case the
  // end of 13 does fit, but it leaves Collider one byte of the four it needs. The good VoxelVolume
  // records behind a bad one must not be applied.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt, false, false},
      {"1 byte", Bytes(1, 0), std::nullopt, false, false},
      {"5 bytes", Bytes(5, 0), std::nullopt, false, false},
      {"good then 5 trailing bytes", cat({player, Bytes(5, 0xEE)}), std::nullopt, true, false},
      {"two markers", cat({player, header(12, 9)}), std::nullopt, true, true},
      {"end before its payload", cat({player, header(11, 9)}), RecordError::malformed, true, false},
      {"end past the bytes", cat({player, header(13, 9)}), RecordError::malformed, true, false},
      {"end near 2^32", cat({player, header(0xFFFF'FFFFu, 9)}), RecordError::malformed, true, false},
      {"end zero", cat({header(0, 4)}), RecordError::malformed, false, false},
      {"index 10", cat({player, header(12, 10), header(18, 9)}), RecordError::unknown_component, true, false},
      {"undecodable then more", cat({player, header(13, 2), Bytes{1}, header(19, 9)}), RecordError::undecodable,
       true, false},
  };
  for (const Case& c : cases) {
    ::ecs::World world;
    // The entity starts bare, so a Player or VoxelVolume found on it later can only come from the
    // walk.
    const Entity entity = world.spawn();
    const EntityRecord record{entity, EntityRecord::Bytes(c.bytes.begin(), c.bytes.end()), 1, RecordKind::Full};
    auto applied = apply_component_records(build_synchronizer_lists(), record, world);
    if (c.error) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(applied) << c.name;
    }
    // Checked after errors too: a Player ahead of the bad record stays applied.
    EXPECT_EQ(world.has<Player>(entity), c.has_player) << c.name;
    EXPECT_EQ(world.has<VoxelVolume>(entity), c.has_volume) << c.name;
  }
  EXPECT_EQ(display(RecordError::unknown_component), "Could not get tracker for component.");
  EXPECT_EQ(display(RecordError::undecodable), "Could not deserialize entity data of given type.");

  // With empty lists every record names nothing.
  ::ecs::World world;
  const EntityRecord record{world.spawn(), EntityRecord::Bytes(player.begin(), player.end()), 1, RecordKind::Full};
  // With no synchronisers, index 4 falls through to slot 4 of an empty tracked list, so the lookup
  // gives null.
  auto applied = apply_component_records(SynchronizerLists{}, record, world);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), RecordError::unknown_component);
  EntityRecord written{record.entity, {}, 1, RecordKind::Full};
  write_all_components(SynchronizerLists{}, written, world);
  EXPECT_TRUE(written.bytes.empty());
}

}  // namespace
}  // namespace network::ecs
