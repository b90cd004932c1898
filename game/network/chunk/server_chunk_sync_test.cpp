#include "game/server/server_network/server_chunk_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "game/network/chunk/chunk_sync_test_support.h"
#include "kestrine/test_support.h"

namespace network::chunk {
namespace {

using testkit::one_cell;
using testkit::random_chunk;
using testkit::terrain;
using voxel::compression_as::CompressedBrickTreeInner;
using voxel::compression_as::Homogenous;
using voxel::compression_as::Sparse;
using voxel::compression_as::Unspecified;

class ServerChunkSyncTest : public testing::Test {
 protected:
  std::vector<on::ChunksUpdated> take_updates() { return std::exchange(server.recorder().updated, {}); }
  std::vector<server_network::TargetedChunksResponse> take_responses() {
    return std::exchange(server.recorder().responses, {});
  }
  // The only update of the only message of the last tick.
  ChunkUpdate single_update() {
    std::vector<on::ChunksUpdated> updates = take_updates();
    EXPECT_EQ(updates.size(), 1u);
    if (updates.empty()) return {};
    EXPECT_EQ(updates[0].updates.size(), 1u);
    return updates[0].updates.front();
  }
  // A write that holds the chunk's tree, and so its readings, until released or for `give_up` at most. Running once
  // this returns: other work made ready before it ran could be taken with it and wait behind it.
  std::unique_ptr<kestrine::testing::HeldWrite> hold_tree(const kestrine::Object& tree,
                                                          std::chrono::steady_clock::duration give_up) {
    auto hold = std::make_unique<kestrine::testing::HeldWrite>(
        server.data,
        kestrine::ViewDescriptor<voxel::brick::BrickTree>::write(tree.view<voxel::brick::BrickTree>(),
                                                                 world::IAxisAlignedBoundingBox({0, 0, 0}, {4, 4, 4})),
        give_up);
    EXPECT_TRUE(kestrine::testing::eventually([&] { return hold->started(); })) << "the held write never ran";
    return hold;
  }

  testkit::ServerSide server;
};

TEST_F(ServerChunkSyncTest, ALoadIsRecordedSilentlyAnEditSendsItsCellAndAnUnloadForgets) {
  server.tick();
  EXPECT_TRUE(take_updates().empty());
  EXPECT_TRUE(server.sync().compressed_chunks().empty());

  server.load({1, 2, 3}, terrain());
  server.tick();
  EXPECT_TRUE(take_updates().empty());  // first sight records only
  ASSERT_NE(server.sync().recorded({1, 2, 3}), nullptr);
  EXPECT_EQ(*server.sync().recorded({1, 2, 3}), terrain());

  server.edit({1, 2, 3}, one_cell(21, 0x1234));
  server.tick();
  const ChunkUpdate update = single_update();
  EXPECT_EQ(update.position, glm::ivec3(1, 2, 3));
  EXPECT_EQ(update.tree.inner().mask, std::uint64_t{1} << 21);
  EXPECT_EQ(update.tree.inner().contents[21], voxel::compression_as::CompressedAsVolume(Homogenous{0x1234}));
  for (unsigned i = 0; i < 64; ++i)
    if (i != 21) {
      EXPECT_TRUE(std::holds_alternative<Unspecified>(update.tree.inner().contents[i])) << i;
    }
  // The record now holds the edited value.
  EXPECT_EQ(server.sync().recorded({1, 2, 3})->inner().contents[21],
            voxel::compression_as::CompressedAsVolume(Homogenous{0x1234}));

  server.unload({1, 2, 3});
  server.tick();
  EXPECT_TRUE(take_updates().empty());
  EXPECT_EQ(server.sync().recorded({1, 2, 3}), nullptr);
}

// How long the test below waits for a chunk's update.
constexpr auto kNotReadyWait = std::chrono::seconds(30);

// A chunk whose compressed form is not ready (a write to it still runs) neither holds the tick nor the other chunks'
// updates; its own updates follow, in the order of its changes, once it is ready.
TEST_F(ServerChunkSyncTest, AChunkNotReadyHoldsNeitherTheTickNorTheOthers) {
  const glm::ivec3 slow(0, 0, 0), quick(3, 0, 0);
  const kestrine::Object slow_tree = server.load(slow, terrain());
  server.load(quick, terrain());
  server.tick();
  take_updates();

  // The waits below are bounded generously (a busy machine reads the quick chunk late), and the slow write is held
  // for longer still, so that a pass that waited for it is told apart from one that was merely slow; bounded, so a
  // broadcast that waits for this chunk fails below instead of hanging.
  const auto hold = hold_tree(slow_tree, 2 * kNotReadyWait);
  server.edit(slow, one_cell(1, 0x1111));
  server.edit(quick, one_cell(2, 0x2222));
  std::vector<ChunkUpdate> seen;
  auto pass = [&] {
    server.context.flush(server_network::SyncChunks{});
    for (on::ChunksUpdated& message : take_updates())
      for (ChunkUpdate& update : message.updates) seen.push_back(std::move(update));
  };
  const auto until_seen = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kNotReadyWait;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) pass();
  };
  until_seen(1);
  ASSERT_EQ(seen.size(), 1u) << (seen.empty() ? "the quick chunk's update waited for the slow chunk"
                                              : "the slow chunk's update came before its write ended");
  EXPECT_FALSE(hold->gave_up()) << "a pass waited for the slow chunk until its write gave up";
  EXPECT_EQ(seen[0].position, quick);
  EXPECT_EQ(server.sync().pending_readings(), 1u);

  // A second change of the slow chunk, noted while its first is still being read.
  server.edit(slow, one_cell(3, 0x3333));
  pass();
  EXPECT_EQ(seen.size(), 1u);
  hold->release();
  until_seen(3);
  ASSERT_EQ(seen.size(), 3u) << "the slow chunk's updates did not follow once it was ready";
  EXPECT_EQ(seen[1].position, slow);
  EXPECT_EQ(seen[2].position, slow);
  EXPECT_EQ(seen[1].tree.inner().contents[1], voxel::compression_as::CompressedAsVolume(Homogenous{0x1111}));
  EXPECT_EQ(seen[2].tree.inner().contents[3], voxel::compression_as::CompressedAsVolume(Homogenous{0x3333}));
  EXPECT_EQ(server.sync().recorded(slow)->inner().contents[3],
            voxel::compression_as::CompressedAsVolume(Homogenous{0x3333}));
}

// Edits that come faster than a chunk's compressed form can be read leave one reading waiting, not one a tick: the
// reading made once the first is taken carries every change since.
TEST_F(ServerChunkSyncTest, AChunkEditedEveryTickWhileItIsReadWaitsWithOneReading) {
  const glm::ivec3 slow(0, 0, 0);
  const kestrine::Object slow_tree = server.load(slow, terrain());
  server.tick();
  take_updates();

  // Bounded, so a test that never lets it go fails below instead of hanging.
  const auto hold = hold_tree(slow_tree, std::chrono::seconds(60));
  constexpr unsigned kEdits = 200;
  for (unsigned e = 0; e < kEdits; ++e) {
    server.edit(slow, one_cell(e % 64, 0x1000 + e));
    server.context.flush(server_network::SyncChunks{});
  }
  EXPECT_EQ(server.sync().pending_readings(), 1u);
  EXPECT_TRUE(take_updates().empty());

  hold->release();
  std::vector<ChunkUpdate> seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((server.sync().pending_readings() != 0 || !server.sync().changed_chunks().empty()) &&
         std::chrono::steady_clock::now() < give_up) {
    server.tick();
    for (on::ChunksUpdated& message : take_updates())
      for (ChunkUpdate& update : message.updates) seen.push_back(std::move(update));
  }
  // The first reading's update (the first edit), then one with every later edit.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tree.inner().contents[0], voxel::compression_as::CompressedAsVolume(Homogenous{0x1000}));
  std::array<std::uint32_t, 64> last{};
  for (unsigned e = 0; e < kEdits; ++e) last[e % 64] = 0x1000 + e;
  for (unsigned i = 0; i < 64; ++i) {
    EXPECT_EQ(server.sync().recorded(slow)->inner().contents[i], voxel::compression_as::CompressedAsVolume(Homogenous{last[i]}))
        << i;
  }
}

// A chunk unloaded (and perhaps loaded again, as another object) while its reading is held up: the record stays
// until that reading is taken, which sends the change it read; then the chunk is forgotten, or read anew from the
// object now loaded, its update carrying that object's cells against the record.
class ChunkUnloadedWhileReadTest : public ServerChunkSyncTest, public testing::WithParamInterface<bool> {};

TEST_P(ChunkUnloadedWhileReadTest, TheReadingIsTakenThenTheChunkIsForgottenOrReadAnew) {
  const bool reloaded = GetParam();
  const glm::ivec3 slow(0, 0, 0);
  const kestrine::Object slow_tree = server.load(slow, terrain());
  server.tick();
  take_updates();

  const auto hold = hold_tree(slow_tree, std::chrono::seconds(120));
  server.edit(slow, one_cell(1, 0x1111));
  server.context.flush(server_network::SyncChunks{});  // the held reading
  server.unload(slow);
  if (reloaded) server.load(slow, one_cell(7, 0x7777));
  server.context.flush(server_network::SyncChunks{});
  EXPECT_TRUE(take_updates().empty());
  EXPECT_EQ(server.sync().pending_readings(), 1u);
  ASSERT_NE(server.sync().recorded(slow), nullptr) << "forgotten while its reading was still to be taken";

  hold->release();
  std::vector<ChunkUpdate> seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((server.sync().pending_readings() != 0 || !server.sync().changed_chunks().empty()) &&
         std::chrono::steady_clock::now() < give_up) {
    server.tick();
    for (on::ChunksUpdated& message : take_updates())
      for (ChunkUpdate& update : message.updates) seen.push_back(std::move(update));
  }
  ASSERT_EQ(seen.size(), reloaded ? 2u : 1u);
  EXPECT_EQ(seen[0].tree.inner().mask, std::uint64_t{1} << 1);
  EXPECT_EQ(seen[0].tree.inner().contents[1], voxel::compression_as::CompressedAsVolume(Homogenous{0x1111}));
  if (!reloaded) {
    EXPECT_EQ(server.sync().recorded(slow), nullptr);
    return;
  }
  // The other object's cells where they differ from the record: cell 7 among them, cell 1 no longer the edit's.
  EXPECT_EQ(seen[1].tree.inner().contents[7], voxel::compression_as::CompressedAsVolume(Homogenous{0x7777}));
  EXPECT_NE(seen[1].tree.inner().mask & (std::uint64_t{1} << 1), 0u);
  ASSERT_NE(server.sync().recorded(slow), nullptr);
  EXPECT_EQ(server.sync().recorded(slow)->inner().contents[7],
            voxel::compression_as::CompressedAsVolume(Homogenous{0x7777}));
  EXPECT_NE(server.sync().recorded(slow)->inner().contents[1],
            voxel::compression_as::CompressedAsVolume(Homogenous{0x1111}));
}

INSTANTIATE_TEST_SUITE_P(UnloadedOrReloaded, ChunkUnloadedWhileReadTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Reloaded" : "Unloaded"); });

TEST_F(ServerChunkSyncTest, RepeatedReportsGiveOneUpdateInOrderOfFirstReport) {
  server.load({0, 0, 0}, terrain());
  server.load({5, 0, 0}, terrain());
  server.load({-3, 0, 0}, terrain());
  server.tick();
  take_updates();

  // A chunk loaded, changed and unloaded between two passes is held once, too.
  server.context.flush(::chunk::on::ChunkChanged{{5, 0, 0}}, ::chunk::on::ChunkChanged{{-3, 0, 0}},
                       ::chunk::on::ChunkChanged{{5, 0, 0}}, ::chunk::on::ChunkLoaded{{0, 0, 0}},
                       ::chunk::on::ChunkChanged{{-3, 0, 0}}, ::chunk::on::ChunkLoaded{{9, 9, 9}},
                       ::chunk::on::ChunkUnloaded{{9, 9, 9}});
  EXPECT_THAT(server.sync().changed_chunks(),
              testing::ElementsAre(glm::ivec3(5, 0, 0), glm::ivec3(-3, 0, 0), glm::ivec3(0, 0, 0),
                                   glm::ivec3(9, 9, 9)));
  server.tick();
  EXPECT_TRUE(server.sync().changed_chunks().empty());
  // A chunk whose compressed form was not ready at the first look goes out at the second, in a message of its own
  // (a slow machine): each chunk still goes out once, and in one message the order is that of first report.
  const std::vector<on::ChunksUpdated> updates = take_updates();
  std::vector<glm::ivec3> positions;
  for (const on::ChunksUpdated& message : updates) {
    for (const ChunkUpdate& u : message.updates) {
      positions.push_back(u.position);
      // Nothing changed: every cell Unspecified, mask 0.
      EXPECT_EQ(u.tree.inner().mask, 0u);
      for (const auto& cell : u.tree.inner().contents) EXPECT_TRUE(std::holds_alternative<Unspecified>(cell));
    }
  }
  if (updates.size() == 1) {
    EXPECT_THAT(positions, testing::ElementsAre(glm::ivec3(5, 0, 0), glm::ivec3(-3, 0, 0), glm::ivec3(0, 0, 0)));
  } else {
    EXPECT_THAT(positions,
                testing::UnorderedElementsAre(glm::ivec3(5, 0, 0), glm::ivec3(-3, 0, 0), glm::ivec3(0, 0, 0)));
  }
}

TEST_F(ServerChunkSyncTest, ARebuiltSparseCellCountsAsChangedAndTheSameWordDoesNot) {
  const CompressedBrickTree& base = terrain();
  unsigned sparse = 64;
  unsigned uniform = 64;
  for (unsigned i = 0; i < 64; ++i) {
    if (sparse == 64 && std::holds_alternative<Sparse>(base.inner().contents[i])) sparse = i;
    if (uniform == 64 && std::holds_alternative<Homogenous>(base.inner().contents[i])) uniform = i;
  }
  ASSERT_LT(sparse, 64u);
  ASSERT_LT(uniform, 64u);
  server.load({0, 0, 0}, base);
  server.tick();

  // Both cells written again with what they already hold: the mirror rebuilds both.
  CompressedBrickTreeInner same;
  same.contents[sparse] = base.inner().contents[sparse];
  same.contents[uniform] = base.inner().contents[uniform];
  same.mask = (std::uint64_t{1} << sparse) | (std::uint64_t{1} << uniform);
  same.extents = {256, 256, 256};
  server.edit({0, 0, 0}, CompressedBrickTree(same));
  server.tick();
  const ChunkUpdate update = single_update();
  EXPECT_EQ(update.tree.inner().mask, std::uint64_t{1} << sparse);
  EXPECT_EQ(update.tree.inner().contents[sparse], base.inner().contents[sparse]);  // same bytes, new buffer
  EXPECT_NE(std::get<Sparse>(update.tree.inner().contents[sparse]).buffer,
            std::get<Sparse>(base.inner().contents[sparse]).buffer);
}

// Updates go out within a byte budget a tick, in messages near the batch limit, in order; what the budget does not
// reach waits for the next ticks.
TEST_F(ServerChunkSyncTest, ALargeEditIsSplitIntoMessagesNearTheBatchLimitAndTicksWithinTheBudget) {
  const CompressedBrickTree after = random_chunk(7, 64);
  const std::uint64_t cost = chunk_cost(after);
  const int count = static_cast<int>(3 * kChunkUpdateBytesPerTick / cost) + 2;
  for (int x = 0; x < count; ++x) server.load({x, 0, 0}, CompressedBrickTree());
  server.tick();
  for (int x = 0; x < count; ++x) server.edit({x, 0, 0}, after);

  int next = 0;
  // One tick's messages: in order, each near the batch limit, together within the budget (spent by the update that
  // crosses it), and filling it when more waits.
  auto check_tick = [&](int tick, bool filled) {
    const std::vector<on::ChunksUpdated> messages = take_updates();
    std::uint64_t tick_total = 0;
    for (std::size_t m = 0; m < messages.size(); ++m) {
      std::uint64_t total = 0;
      for (const ChunkUpdate& u : messages[m].updates) {
        EXPECT_EQ(u.position, glm::ivec3(next++, 0, 0));
        total += chunk_cost(u.tree);
      }
      EXPECT_LT(total, CHUNK_BATCH_LIMIT + cost + 512);
      if (m + 1 < messages.size()) {
        EXPECT_GE(total, CHUNK_BATCH_LIMIT);
      }
      tick_total += total;
    }
    EXPECT_LT(tick_total, kChunkUpdateBytesPerTick + cost) << "tick " << tick;
    if (filled && next < count) {
      EXPECT_GE(tick_total, kChunkUpdateBytesPerTick) << "tick " << tick;
    }
  };
  // The tick that makes the readings takes those already done; then every one is, and only the budget holds the
  // ticks back.
  server.context.flush(server_network::SyncChunks{});
  check_tick(0, false);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!server.sync().readings_ready() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(server.sync().readings_ready());
  int ticks = 1;
  for (; next < count && ticks < 10; ++ticks) {
    server.context.flush(server_network::SyncChunks{});
    check_tick(ticks, true);
  }
  EXPECT_EQ(next, count) << "chunk cost " << cost;
  EXPECT_GE(ticks, 3);
}

// A tick looks at no more than kReadingsLookedAtPerTick readings, ready or not, in the order they were made, and the
// rest wait for the next ticks: a backlog of changed chunks many times that (a mass load, an edit across a whole
// region) costs each tick a bounded walk, and a reading still being made spends its place in the look.
TEST_F(ServerChunkSyncTest, ATickLooksAtItsBoundOfReadingsReadyOrNotInTheOrderTheyWereMade) {
  constexpr int kBound = static_cast<int>(kReadingsLookedAtPerTick);
  constexpr int kChunks = 2 * kBound + kBound / 2;
  // Unchanged chunks cost 512 bytes an update: the byte budget would let a tick take every one of them.
  static_assert(kChunks * 512 < kChunkUpdateBytesPerTick);
  std::vector<kestrine::Object> trees;
  for (int x = 0; x < kChunks; ++x) trees.push_back(server.load({x, 0, 0}, CompressedBrickTree()));
  std::vector<int> seen;  // the x of each update, in the order sent
  int taken = 0;          // by the last pass
  // A pass takes the ready readings in the order they were made (a reading not ready lets those behind it pass).
  const auto pass = [&] {
    server.context.flush(server_network::SyncChunks{});
    taken = 0;
    for (on::ChunksUpdated& message : take_updates())
      for (const ChunkUpdate& update : message.updates) {
        if (taken > 0) {
          EXPECT_GT(update.position.x, seen.back()) << "an update out of the order of its reading";
        }
        seen.push_back(update.position.x);
        ++taken;
      }
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto in_time = [&] { return std::chrono::steady_clock::now() < give_up; };
  // Recorded at first sight, sending nothing, over as many ticks as that takes.
  while ((server.sync().pending_readings() != 0 || !server.sync().changed_chunks().empty()) && in_time()) server.tick();
  ASSERT_EQ(server.sync().compressed_chunks().size(), static_cast<std::size_t>(kChunks));
  ASSERT_TRUE(take_updates().empty());

  // Every chunk noted, the first one's reading held behind a write.
  const auto hold = hold_tree(trees[0], std::chrono::seconds(120));
  for (int x = 0; x < kChunks; ++x) server.context.flush(::chunk::on::ChunkChanged{{x, 0, 0}});
  pass();  // makes every reading; takes those of the first kBound already done
  const int first = taken;
  EXPECT_LT(first, kBound) << "the held reading is looked at first";
  // Every reading but the held one done: a write of those chunks updates their compressed forms only once their
  // readings have, and a command that reads those forms again runs after the updates. It is waited for on a flag it
  // sets, not through a mapping: a thread waiting for a mapping may run ready work itself, the held write among it.
  {
    using voxel::brick::BrickTree;
    using voxel::compression_as::CompressionAs;
    std::vector<kestrine::ViewDescriptor<BrickTree>> writes;
    std::vector<kestrine::ViewDescriptor<CompressionAs>> reads;
    for (int x = 1; x < kChunks; ++x) {
      writes.push_back(kestrine::ViewDescriptor<BrickTree>::write(
          trees[x].view<BrickTree>(), world::IAxisAlignedBoundingBox({0, 0, 0}, {1, 1, 1})));
      reads.push_back(kestrine::ViewDescriptor<CompressionAs>::read(trees[x].view<CompressionAs>()));
    }
    auto read_again = std::make_shared<std::atomic<bool>>(false);
    kestrine::CommandBuffer buffer("Test reading after the readings");
    buffer.record("Test write", std::vector<kestrine::DescriptorArg>(writes.begin(), writes.end()),
                  [](kestrine::CommandContext) {});
    buffer.record("Test read", std::vector<kestrine::DescriptorArg>(reads.begin(), reads.end()),
                  [read_again](kestrine::CommandContext) { read_again->store(true); });
    server.data.submit(std::move(buffer));
    ASSERT_TRUE(kestrine::testing::eventually([&] { return read_again->load(); }));
  }
  ASSERT_EQ(server.sync().pending_readings(), static_cast<std::size_t>(kChunks - first));
  pass();
  EXPECT_EQ(taken, kBound - 1) << "of " << kChunks - first - 1 << " ready readings behind the held one";
  EXPECT_EQ(server.sync().pending_readings(), static_cast<std::size_t>(kChunks - first - taken));

  // Released: the rest follow, a bounded look a tick, each chunk once.
  hold->release();
  while (server.sync().pending_readings() != 0 && in_time()) {
    while (!server.sync().readings_ready() && in_time()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    pass();
    EXPECT_LE(taken, kBound);
  }
  ASSERT_EQ(server.sync().pending_readings(), 0u);
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kChunks));
  for (int x = 0; x < kChunks; ++x) ASSERT_EQ(seen[x], x) << "a chunk updated twice, or never";
}

TEST_F(ServerChunkSyncTest, EveryJoiningPlayerIsToldTheProvokingRadius) {
  const ecs::Entity a = server.spawn_player({0, 0, 0});
  const ecs::Entity b = server.spawn_player({0, 0, 0});
  server.context.flush(entity::player::on::PlayerSpawned{a}, entity::player::on::PlayerSpawned{b});
  const auto& radii = server.recorder().radii;
  ASSERT_EQ(radii.size(), 2u);
  EXPECT_EQ(radii[0].player, a);
  EXPECT_EQ(radii[0].radius, 1000u);
  EXPECT_EQ(radii[1].player, b);
}

TEST_F(ServerChunkSyncTest, RequestsAreAnsweredFromTheRecordsNearestFirst) {
  // Recorded: (0,0,0) to (7,0,0); (8,0,0) too, beyond the radius. Small chunks (one uniform cell each), so the
  // batch limit does not cut the answer.
  for (int x = 0; x < 9; ++x) server.load({x, 0, 0}, one_cell(0, static_cast<std::uint32_t>(x + 1)));
  server.tick();
  const ecs::Entity player = server.spawn_player({3 * 65536 + 100, 0, 0});  // chunk (3, 0, 0)
  ::chunk::RegionSet request;
  for (int x = -8; x < 12; ++x) request.masks.set_chunk({x, 0, 0}, true);

  server.context.flush(server_network::ChunksRequested{player, request});
  EXPECT_TRUE(take_responses().empty());  // answered in the tick's send step
  server.tick();
  std::vector<server_network::TargetedChunksResponse> responses = take_responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].player, player);
  const ChunkUpdates& chunks = responses[0].message.updates;
  ASSERT_EQ(chunks.size(), 8u);  // d <= 4 of (3,0,0) among the recorded ones: x = 0..7
  EXPECT_EQ(chunks[0].position, glm::ivec3(3, 0, 0));
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(std::abs(chunks[i - 1].position.x - 3), std::abs(chunks[i].position.x - 3));
  }
  for (const ChunkUpdate& c : chunks) EXPECT_TRUE(c.tree.shares_with(*server.sync().recorded(c.position)));

  // An empty request is answered empty; a player that lost its Provoker, or was despawned, is not answered.
  server.context.flush(server_network::ChunksRequested{player, {}});
  server.tick();
  responses = take_responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].message.updates.empty());
  server.context.get_mut<game::world::EntityWorld>()->world_mut().remove<game::world::Provoker>(player);
  server.context.flush(server_network::ChunksRequested{player, request});
  server.tick();
  EXPECT_TRUE(take_responses().empty());
  EXPECT_EQ(server.sync().waiting_requests(), 0u);
  server.context.get_mut<game::world::EntityWorld>()->world_mut().despawn(player);
  server.context.flush(server_network::ChunksRequested{player, request});
  server.tick();
  EXPECT_TRUE(take_responses().empty());
}

// Many players asking in one tick share its budget evenly, in the order they asked; those the budget does not
// reach are answered first at the next tick; a player asking again for what it was just sent comes after the
// others; and a sound client, asking only for what it lacks, gets every chunk in the end.
TEST_F(ServerChunkSyncTest, AnswersShareTheTickBudgetInRequestOrderAndRepeatsComeLast) {
  constexpr int kChunks = 48;
  server.context.get_mut<server::ServerSettings>()->get_mut().provoking_radius = kChunks * 256;  // all in reach
  server.context.run();
  for (int x = 0; x < kChunks; ++x) server.load({x, 0, 0}, random_chunk(static_cast<std::uint32_t>(x + 1), 64));
  server.tick();
  std::uint64_t largest = 0, smallest = ~std::uint64_t{0}, all = 0;
  for (int x = 0; x < kChunks; ++x) {
    const std::uint64_t cost = chunk_cost(*server.sync().recorded({x, 0, 0}));
    largest = std::max(largest, cost);
    smallest = std::min(smallest, cost);
    all += cost;
  }
  ASSERT_GT(all, 2 * kChunkAnswerBytesPerTick) << "the chunks must outweigh the budget";
  ::chunk::RegionSet everything;
  for (int x = 0; x < kChunks; ++x) everything.masks.set_chunk({x, 0, 0}, true);
  const auto cost_of = [](const server_network::TargetedChunksResponse& r) {
    std::uint64_t cost = 0;
    for (const ChunkUpdate& u : r.message.updates) cost += chunk_cost(u.tree);
    return cost;
  };

  // Three players ask at once: each gets about a third of the budget, in the order they asked.
  std::vector<ecs::Entity> players;
  for (int i = 0; i < 3; ++i) players.push_back(server.spawn_player({0, 0, 0}));
  for (ecs::Entity p : players) server.context.flush(server_network::ChunksRequested{p, everything});
  server.tick();
  std::vector<server_network::TargetedChunksResponse> responses = take_responses();
  ASSERT_EQ(responses.size(), 3u);
  std::uint64_t spent = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(responses[i].player, players[i]);
    EXPECT_GE(cost_of(responses[i]), kChunkAnswerBytesPerTick / 3 - 2 * largest) << i;
    EXPECT_LE(cost_of(responses[i]), kChunkAnswerBytesPerTick / 3 + largest) << i;
    spent += cost_of(responses[i]);
  }
  EXPECT_LE(spent, kChunkAnswerBytesPerTick + 3 * largest);

  // They ask again for the same, and a newcomer asks after them: the newcomer is answered first.
  const ecs::Entity newcomer = server.spawn_player({0, 0, 0});
  for (ecs::Entity p : players) server.context.flush(server_network::ChunksRequested{p, everything});
  server.context.flush(server_network::ChunksRequested{newcomer, everything});
  server.tick();
  responses = take_responses();
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses[0].player, newcomer);

  // More players than the budget has chunks for: the first ones in the order they asked are answered, one chunk
  // or more each, and the rest are answered first at the next tick, before anyone who asks then.
  take_responses();
  while (server.sync().waiting_requests() > 0) server.tick();
  take_responses();
  const std::size_t crowd = kChunkAnswerBytesPerTick / smallest + 3;
  std::vector<ecs::Entity> many;
  for (std::size_t i = 0; i < crowd; ++i) many.push_back(server.spawn_player({0, 0, 0}));
  for (ecs::Entity p : many) server.context.flush(server_network::ChunksRequested{p, everything});
  server.tick();
  responses = take_responses();
  ASSERT_LT(responses.size(), crowd);
  ASSERT_GT(responses.size(), 0u);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(responses[i].player, many[i]);
    EXPECT_FALSE(responses[i].message.updates.empty());
  }
  const std::size_t first = responses.size();
  const ecs::Entity late = server.spawn_player({0, 0, 0});
  server.context.flush(server_network::ChunksRequested{late, everything});
  server.tick();
  responses = take_responses();
  ASSERT_GT(responses.size(), 0u);
  for (std::size_t i = 0; i < responses.size() && first + i < crowd; ++i) {
    EXPECT_EQ(responses[i].player, many[first + i]);
  }

  // A sound client among them asks only for what it lacks, once answered: it gets every chunk.
  while (server.sync().waiting_requests() > 0) server.tick();
  take_responses();
  const ecs::Entity sound = server.spawn_player({0, 0, 0});
  ::chunk::RegionSet lacking = everything;
  int ticks = 0;
  for (; !lacking.masks.empty() && ticks < 100; ++ticks) {
    for (ecs::Entity p : players) server.context.flush(server_network::ChunksRequested{p, everything});
    server.context.flush(server_network::ChunksRequested{sound, lacking});
    server.tick();
    for (const auto& r : take_responses())
      if (r.player == sound)
        for (const ChunkUpdate& u : r.message.updates) lacking.masks.set_chunk(u.position, false);
    ::chunk::RegionSet left;
    for (int x = 0; x < kChunks; ++x)
      if (lacking.masks.contains({x, 0, 0})) left.masks.set_chunk({x, 0, 0}, true);
    lacking = left;
  }
  EXPECT_TRUE(lacking.masks.empty()) << "the sound client still lacks chunks after " << ticks << " ticks";
}

}  // namespace
}  // namespace network::chunk
