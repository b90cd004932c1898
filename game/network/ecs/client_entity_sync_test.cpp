/*
 * Feeds hand-built records to a ClientEntitySync installed in a real context, then checks the
 * client world, the held versions and the refresh requests raised. Helpers encode components into
 * record bytes, and the fixture sends them as synchronise or refresh messages. Tests mostly use a
 * refresh to put an entity at a chosen version, then a synchronise message to try one rule against
 * it. The last test leaves the system out and checks the decoder's index limit alone.
 */
#include "game/network/ecs/client_entity_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"
#include "game/network/ecs/client_network_setup.h"

namespace network::ecs {
namespace {

using game::world::Player;
using game::world::Transform;

// A system that only records the refresh events, so a test can see what the client would have
// asked the server for.
struct Requests {
  static constexpr auto handlers() {
    return framework::handlers(framework::on<on::EntityRefreshNeeded>(
        [](Requests& r, const on::EntityRefreshNeeded& m) { r.seen.push_back(m); }));
  }
  std::vector<on::EntityRefreshNeeded> seen;
};

// The component records of an entity holding these components.
template <class... C>
EntityRecord::Bytes bytes_of(C... components) {
  ::ecs::World source;
  // The source world's entity serves only for writing the bytes; full and delta attach the
  // server's handle afterwards.
  EntityRecord record{source.spawn(std::move(components)...), {}, 0, RecordKind::Full};
  write_all_components(build_synchronizer_lists(), record, source);
  return record.bytes;
}
// The x position is the marker a test reads back through x_of to tell which record was applied
// last.
Transform at(int x) { return Transform{{x, 0, 0}}; }

EntityRecord full(Entity e, std::uint64_t version, EntityRecord::Bytes bytes) {
  return {e, std::move(bytes), version, RecordKind::Full};
}
// Carries a Transform alone, so any other component found on the entity afterwards must have been
// there before.
EntityRecord delta(Entity e, std::uint64_t version, int x) { return {e, bytes_of(at(x)), version, RecordKind::Delta}; }

class ClientSync : public testing::Test {
 protected:
  ClientSync() {
    // The world outlives the in-game systems, as the client's own does.
    side.flush(framework::InstallSystem::of<game::world::EntityWorld>(),
               framework::InstallSystem::of<ClientNetworkSetup>(), framework::InstallSystem::of<Requests>(),
               framework::InstallSystem::of<ClientEntitySync>());
  }
  void sync(std::uint64_t watermark, std::vector<EntityRecord> records) {
    side.flush(on::SynchronizeEntities{RecordList(std::move(records)), watermark});
  }
  void refresh(std::vector<EntityRecord> records) { side.flush(on::RefreshEntities{RecordList(std::move(records))}); }
  ::ecs::World& world() { return side.get_mut<game::world::EntityWorld>()->world_mut(); }
  int x_of(Entity e) {
    const Transform* t = world().get<Transform>(e);
    // -1 stands for no Transform, so the positions used in the tests are positive.
    return t == nullptr ? -1 : t->position.x;
  }
  std::vector<std::vector<Entity>> requests() {
    std::vector<std::vector<Entity>> out;
    // Empties the log as it reads, so each call returns only the requests raised since the call
    // before.
    for (const auto& m : std::exchange(side.get_mut<Requests>()->seen, {}))
      out.emplace_back(m.entities.begin(), m.entities.end());
    return out;
  }
  const ClientEntitySync& sync_system() { return *side.get<ClientEntitySync>(); }

  framework::Context side;
  // Handles as the server numbers them; nothing exists under them in the client world until a
  // record spawns it.
  const Entity a{3, 1};
  const Entity b{4, 1};
  const Entity c{9, 2};
};

TEST_F(ClientSync, DeltasOfUnknownEntitiesAskForThemUpToTheWatermarkPlusOne) {
  // With watermark 10 the bound is 12: versions 10 and 11 are asked for and 12 is not. A Delta of
  // an unknown entity spawns nothing, so the world stays empty.
  sync(10, {delta(a, 10, 1), delta(b, 11, 1), delta(c, 12, 1)});
  EXPECT_THAT(requests(), testing::ElementsAre(testing::ElementsAre(a, b)));
  EXPECT_EQ(world().size(), 0u);
  EXPECT_EQ(sync_system().known().size(), 0u);
  EXPECT_TRUE(sync_system().refresh_outstanding());
}

TEST_F(ClientSync, DeltasApplyInPlaceOnlyAtTheHeldVersion) {
  // The Player is there to betray a respawn: the Deltas below do not carry one, so it would be
  // lost.
  sync(5, {full(a, 5, bytes_of(at(1), Player{}))});
  ASSERT_TRUE(world().contains(a));
  // The held version 5 is below watermark 7, yet the entity survives the pass because the message
  // mentions it.
  sync(7, {delta(a, 5, 2)});
  EXPECT_EQ(x_of(a), 2);
  EXPECT_TRUE(world().has<Player>(a));  // not respawned
  sync(7, {delta(a, 4, 3)});           // older: nothing
  EXPECT_EQ(x_of(a), 2);
  EXPECT_THAT(requests(), testing::IsEmpty());
  // 6 is newer than the held 5 and below 7 + 2, so it is asked for and not applied.
  sync(7, {delta(a, 6, 4)});  // newer: ask, keep what is held
  EXPECT_EQ(x_of(a), 2);
  EXPECT_THAT(requests(), testing::ElementsAre(testing::ElementsAre(a)));
  // The version moves only when the refresh arrives, so until then Deltas at 5 still apply.
  EXPECT_EQ(sync_system().known()[a.index].version, 5u);
}

TEST_F(ClientSync, OlderFullRecordsAreIgnoredAndNewerOnesRespawn) {
  refresh({full(a, 5, bytes_of(at(1), Player{}))});
  // 4 is older than the held 5, so the record is skipped. The entity also stays although 5 is
  // under watermark 6, since a skipped record still counts as a mention.
  sync(6, {full(a, 4, bytes_of(at(9)))});
  EXPECT_EQ(x_of(a), 1);
  EXPECT_EQ(sync_system().known()[a.index].version, 5u);
  // The same index under another generation counts as known; a Full record replaces the entity.
  const Entity a2{a.index, a.generation + 1};
  // The entry found at this index holds version 5 for the old generation; 6 is not older, so a2 is
  // spawned in its place.
  sync(6, {full(a2, 6, bytes_of(at(7)))});
  EXPECT_FALSE(world().contains(a));
  EXPECT_EQ(x_of(a2), 7);
  // The new entity starts from its own record and inherits nothing from the one it replaced.
  EXPECT_FALSE(world().has<Player>(a2));
}

TEST_F(ClientSync, EntitiesMissingFromAFullPassGoWhenOlderThanTheWatermark) {
  refresh({full(a, 3, bytes_of(at(1))), full(b, 7, bytes_of(at(1)))});
  // An empty pass mentions neither entity: a at 3 is older than 7 and goes, b at 7 is not and
  // stays.
  sync(7, {});
  EXPECT_FALSE(world().contains(a));
  EXPECT_TRUE(world().contains(b));
  EXPECT_FALSE(sync_system().known().contains(a.index));
  EXPECT_TRUE(sync_system().known().contains(b.index));
}

TEST_F(ClientSync, OneRequestIsOutstandingUntilAnyRefreshArrives) {
  sync(10, {delta(a, 10, 1)});
  // Version 13 would qualify, but the request for a is still open, so b is dropped and not queued.
  sync(13, {delta(b, 13, 1)});
  EXPECT_THAT(requests(), testing::ElementsAre(testing::ElementsAre(a)));
  // Even a refresh without records closes the request.
  refresh({});
  EXPECT_FALSE(sync_system().refresh_outstanding());
  // b is asked for now because a new Delta names it, not because the earlier one was remembered.
  sync(16, {delta(b, 16, 1)});
  EXPECT_THAT(requests(), testing::ElementsAre(testing::ElementsAre(b)));
}

// A newer Delta is asked for only while its version is below the watermark + 2, for known and unknown entities
// alike, and the bound holds up to the top of the 64-bit range.
TEST_F(ClientSync, ANewerDeltaIsAskedForBelowTheWatermarkPlusTwoUpToTheTopOfTheRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> held;  // the version the client holds, or unknown
    std::uint64_t watermark;
    std::uint64_t version;
    bool asks;
  };
  // Row {5, 7, 8} asks because 8 - 7 is 1, and {5, 7, 9} does not because the difference is 2.
  // With watermark kMax, adding 2 would wrap to 1 and refuse nearly every version; the rows near
  // kMax catch that.
  const Case cases[] = {
      {5, 7, 6, true},
      {5, 7, 8, true},
      {5, 7, 9, false},
      {5, 7, 100, false},
      {std::nullopt, 7, 9, false},
      {std::nullopt, kMax - 2, kMax - 1, true},
      {std::nullopt, kMax - 2, kMax, false},
      {std::nullopt, kMax - 1, kMax - 1, true},
      {std::nullopt, kMax - 1, kMax, true},
      {std::nullopt, kMax, kMax, true},
      {1, kMax, kMax, true},
      {kMax - 3, kMax - 1, kMax, true},
  };
  std::uint32_t index = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "held " << (c.held ? std::to_string(*c.held) : "none") << ", watermark "
                                      << c.watermark << ", version " << c.version);
    // A fresh index for each row, so an entity left by an earlier row cannot match this one.
    const Entity e{index++, 1};
    // Sent even when nothing is held: an empty refresh closes the request an earlier row left
    // open, which would otherwise silence this one.
    refresh(c.held ? std::vector<EntityRecord>{full(e, *c.held, bytes_of(at(1)))} : std::vector<EntityRecord>{});
    sync(c.watermark, {delta(e, c.version, 2)});
    if (c.asks) {
      EXPECT_THAT(requests(), testing::ElementsAre(testing::ElementsAre(e)));
    } else {
      EXPECT_THAT(requests(), testing::IsEmpty());
    }
    if (c.held) {
      EXPECT_EQ(x_of(e), 1);  // a newer Delta is never applied
    }
  }
}

// One request asks for at most what the server answers at once, the first entities of the message.
TEST_F(ClientSync, ARefreshRequestIsCutAtTheServersCap) {
  std::vector<EntityRecord> records;
  // Each of these qualifies at watermark 10, so only the cap can shorten the request.
  for (std::uint32_t i = 0; i < kRefreshRequestCap + 300; ++i) records.push_back(delta(Entity{i, 1}, 10, 1));
  sync(10, records);
  const std::vector<std::vector<Entity>> asked = requests();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), kRefreshRequestCap);
  EXPECT_EQ(asked[0].front(), (Entity{0, 1}));
  // The cut drops the tail: indices 0 to kRefreshRequestCap - 1 remain, in message order.
  EXPECT_EQ(asked[0].back(), (Entity{static_cast<std::uint32_t>(kRefreshRequestCap - 1), 1}));
}

TEST_F(ClientSync, RecordsOfOneToFiveBytesApplyNothing) {
  for (std::size_t n = 1; n <= 5; ++n) {
    logging::Capture capture;
    // The entity is spawned before its bytes are read, so it exists although they yield no
    // component. So short a remainder is not treated as malformed, hence no warning is expected.
    refresh({full(a, 1, EntityRecord::Bytes(n, 0xFF))});
    EXPECT_TRUE(world().contains(a)) << n;
    EXPECT_FALSE(world().has<Transform>(a)) << n;
    EXPECT_TRUE(capture.lines().empty()) << n;
  }
}

TEST_F(ClientSync, AMalformedRecordEndsItsMessageWithOneWarning) {
  // Held at 1 and absent from the message below, so a complete pass with watermark 4 would despawn
  // it.
  refresh({full(c, 1, bytes_of(at(1)))});
  EntityRecord::Bytes bad = bytes_of(at(5));
  bad[4] = 10;  // an index that names nothing
  logging::Capture capture;
  // The bad record sits between two good ones: what comes before it stays applied, and what
  // follows is not reached.
  sync(4, {full(a, 4, bytes_of(at(2))), full(b, 4, bad), full(Entity{20, 1}, 4, bytes_of(at(3)))});
  EXPECT_EQ(x_of(a), 2);
  EXPECT_FALSE(world().contains(Entity{20, 1}));
  EXPECT_TRUE(world().contains(c));  // the despawn step belonged to the rest of the message
  EXPECT_TRUE(sync_system().known().contains(c.index));
  std::size_t warnings = 0;
  // The comparison adds 0 or 1, so lines of other levels are not counted.
  for (const auto& line : capture.lines()) warnings += line.level == logging::Level::warn;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(capture.contains("Could not get tracker for component."));

  // An undecodable payload in a refresh: the refresh still ends the outstanding request.
  sync(10, {delta(Entity{30, 1}, 10, 1)});
  EntityRecord::Bytes short_transform = bytes_of(at(5));
  short_transform.resize(33);
  // The first byte is set to the new total size, 33. The warning expected below differs from the
  // one for the bad index, which shows that this record fails at a later step.
  short_transform[0] = 33;
  refresh({full(b, 11, short_transform)});
  EXPECT_TRUE(capture.contains("Could not deserialize entity data of given type."));
  EXPECT_FALSE(sync_system().refresh_outstanding());
}

TEST_F(ClientSync, NewListsAndLeavingTheGameDespawnEveryReplicatedEntity) {
  // Spawned by the client itself, so it is not in known_ and must outlive both clean-ups below.
  const Entity local = world().spawn(Player{});
  refresh({full(a, 1, bytes_of(at(1))), full(b, 1, bytes_of(at(1)))});
  side.get_mut<ComponentSyncRegistry>()->lists_mut() = build_synchronizer_lists();
  // Lets the system react to the replaced lists: it despawns what it holds before cloning the new
  // ones.
  side.run();
  EXPECT_FALSE(world().contains(a));
  EXPECT_FALSE(world().contains(b));
  EXPECT_EQ(sync_system().known().size(), 0u);

  refresh({full(c, 1, bytes_of(at(1)))});
  // Uninstalling destroys the system, whose destructor despawns c; the world is a separate system
  // and can still be examined.
  side.flush(framework::UninstallSystem::of<ClientEntitySync>());
  EXPECT_FALSE(world().contains(c));
  EXPECT_TRUE(world().contains(local));
}

TEST(ClientSyncInput, ServerIndicesAreBoundedBeforeTheyIndexAnything) {
  // Encodes one Full record with the given index and reports whether the decoder accepts it under
  // the client's limits.
  const auto decodes = [](std::uint32_t index) {
    std::vector<std::uint8_t> payload;
    codec::VectorSink sink(payload);
    codec::PayloadEncoder encoder(sink);
    codec::encode_payload(encoder, codec::Message(on::SynchronizeEntities{
                                       RecordList({EntityRecord{Entity{index, 1}, {}, 1, RecordKind::Full}}), 1}));
    // Must come before the source is made, so that the payload holds all the encoded bytes.
    encoder.flush();
    codec::SpanSource source(payload);
    const codec::DecodeLimits limits = codec::DecodeLimits::client();
    codec::PayloadDecoder decoder(source, {limits.max_payload_bytes, limits.entity_index_limit});
    (void)codec::decode_payload(decoder, codec::kMessageIndex<on::SynchronizeEntities>);
    // The decoded message is thrown away; only the decoder's failure state counts here.
    return !decoder.failed();
  };
  // The limit is exclusive: the last index the collection can hold decodes, and the next one is
  // refused before it reaches known_.
  EXPECT_TRUE(decodes(game::world::EntityCollection<SyncedEntity>::kIndexLimit - 1));
  EXPECT_FALSE(decodes(game::world::EntityCollection<SyncedEntity>::kIndexLimit));
}

}  // namespace
}  // namespace network::ecs
