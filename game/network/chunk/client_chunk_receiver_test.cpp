#include "game/network/chunk/client_chunk_receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/log.h"
#include "game/network/chunk/chunk_sync_test_support.h"

namespace network::chunk {
namespace {

using testkit::BrickTree;
using testkit::CompressedBrickTreeInner;
using testkit::one_cell;
using voxel::compression_as::Sparse;

std::vector<glm::ivec3> cells(const ::chunk::ChunkMaskMap& set) {
  std::vector<glm::ivec3> out;
  set.for_each_cell([&](const glm::ivec3& c) { out.push_back(c); });
  std::sort(out.begin(), out.end(), [](const glm::ivec3& a, const glm::ivec3& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  });
  return out;
}
std::vector<glm::ivec3> sorted(std::vector<glm::ivec3> v) {
  std::sort(v.begin(), v.end(), [](const glm::ivec3& a, const glm::ivec3& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  });
  return v;
}

// The tree a fresh chunk becomes after the compressed values are applied in order.
BrickTree applied(std::initializer_list<CompressedBrickTree> values) {
  BrickTree tree;
  for (const CompressedBrickTree& v : values) EXPECT_TRUE(voxel::compression_as::decompress_into(tree, v).has_value());
  return tree;
}

// A value whose one `Sparse` cell is not a zstd frame.
CompressedBrickTree corrupt(unsigned cell) {
  CompressedBrickTreeInner inner;
  inner.contents[cell] = Sparse{voxel::compression_as::make_shared_bytes({1, 2, 3, 4, 5, 6, 7, 8}), 9};
  inner.mask = std::uint64_t{1} << cell;
  inner.extents = {256, 256, 256};
  return CompressedBrickTree(std::move(inner));
}

on::ChunksResponse response(std::initializer_list<ChunkUpdate> entries) { return {ChunkUpdates(entries)}; }
on::ChunksUpdated updated(std::initializer_list<ChunkUpdate> entries) { return {ChunkUpdates(entries)}; }

class ClientChunkReceiverTest : public testing::Test {
 protected:
  // The player at the bottom corner of `chunk`, with the radius set.
  void start(const glm::ivec3& chunk, std::uint32_t radius) {
    client.spawn_player(chunk * 65536);
    client.set_radius(radius);
  }
  // Answers the last request with every chunk it names, each one uniform cell.
  void answer_all() {
    ASSERT_FALSE(client.recorder().requests.empty());
    on::ChunksResponse r;
    client.recorder().requests.back().chunks.masks.for_each_cell(
        [&](const glm::ivec3& c) { r.updates.push_back({c, one_cell(0, 5)}); });
    client.context.flush(r);
  }
  bool same(const glm::ivec3& position, const BrickTree& expected) {
    std::optional<BrickTree> tree = client.read_chunk(position);
    return tree && voxel::testkit::same_voxels(*tree, expected);
  }
  std::vector<glm::ivec3> loaded() { return cells(client.context.get<::chunk::ChunkMap>()->loaded()); }
  // A loaded chunk's tree's node count and capacity as they stand (a tree read back is a copy without room).
  std::pair<std::size_t, std::size_t> nodes_and_capacity(const glm::ivec3& position) {
    const ::chunk::LoadedChunk* loaded = client.context.get<::chunk::ChunkMap>()->find(position);
    if (loaded == nullptr) return {0, 0};
    kestrine::CommandBuffer buffer("Test chunk room");
    auto mapping = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(loaded->tree.view<BrickTree>()));
    client.data.submit(std::move(buffer));
    auto tree = client.data.wait_mapping(mapping);
    return {tree->node_count(), tree->capacity()};
  }

  testkit::ClientSide client;
};

TEST_F(ClientChunkReceiverTest, TheRadiusGivesTheRequestAndKeepSets) {
  struct Case {
    std::uint32_t radius;
    std::size_t request;
    std::size_t keep;
  };
  for (const Case& c : {Case{0, 7, 25}, Case{256, 7, 25}, Case{512, 33, 87}, Case{1000, 257, 443},
                        Case{4096, 17077, 19843}, Case{100'000, 17077, 19843}}) {
    client.set_radius(c.radius);
    EXPECT_EQ(client.receiver().request_offsets().cell_count(), c.request) << c.radius;
    EXPECT_EQ(client.receiver().keep_offsets().cell_count(), c.keep) << c.radius;
  }
}

TEST_F(ClientChunkReceiverTest, BeforeARadiusNothingIsRequestedOrLoaded) {
  client.spawn_player({0, 0, 0});
  client.frame();
  EXPECT_TRUE(client.recorder().requests.empty());
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}}));
  EXPECT_TRUE(loaded().empty());
}

TEST_F(ClientChunkReceiverTest, MissingChunksAreRequestedOneRequestAtATime) {
  start({0, 0, 0}, 0);
  client.frame();
  ASSERT_EQ(client.recorder().requests.size(), 1u);
  EXPECT_EQ(cells(client.recorder().requests[0].chunks.masks), cells(client.receiver().request_offsets()));
  EXPECT_TRUE(client.receiver().request_in_flight());
  client.frame();
  EXPECT_EQ(client.recorder().requests.size(), 1u);  // one in flight

  // Part of the answer, the same chunk twice, a chunk outside the request set and one far beyond the 32-bit range
  // of differences.
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)},
                                 {{0, 0, 0}, one_cell(0, 6)},
                                 {{1, 0, 0}, one_cell(1, 7)},
                                 {{1, 1, 0}, one_cell(0, 8)},
                                 {{-2147483647 - 1, 0, 0}, one_cell(0, 9)}}));
  EXPECT_FALSE(client.receiver().request_in_flight());
  EXPECT_EQ(loaded(), sorted({{0, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(client.recorder().loaded, std::vector<glm::ivec3>({{0, 0, 0}, {1, 0, 0}}));
  EXPECT_TRUE(same({0, 0, 0}, applied({one_cell(0, 5)})));
  EXPECT_TRUE(same({1, 0, 0}, applied({one_cell(1, 7)})));

  // An entry for a loaded chunk leaves it exactly as it was.
  client.context.flush(response({{{0, 0, 0}, one_cell(3, 9)}}));
  EXPECT_TRUE(same({0, 0, 0}, applied({one_cell(0, 5)})));

  client.frame();
  ASSERT_EQ(client.recorder().requests.size(), 2u);
  EXPECT_EQ(cells(client.recorder().requests[1].chunks.masks),
            sorted({{-1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}));
  answer_all();
  client.frame();
  EXPECT_EQ(client.recorder().requests.size(), 2u);  // nothing missing: nothing asked
}

TEST_F(ClientChunkReceiverTest, APlayerAtMinusOneIsInChunkMinusOne) {
  client.spawn_player({-1, 0, 0});
  client.set_radius(0);
  client.frame();
  ASSERT_EQ(client.recorder().requests.size(), 1u);
  EXPECT_EQ(cells(client.recorder().requests[0].chunks.masks),
            sorted({{-1, 0, 0}, {-2, 0, 0}, {0, 0, 0}, {-1, -1, 0}, {-1, 1, 0}, {-1, 0, -1}, {-1, 0, 1}}));
}

TEST_F(ClientChunkReceiverTest, AOneChunkMoveUnloadsWhatLeftTheKeepSetAndRequestsWhatEnteredTheRequestSet) {
  start({0, 0, 0}, 1000);
  client.frame();
  answer_all();
  ASSERT_EQ(loaded().size(), 257u);
  client.frame();
  ASSERT_EQ(client.recorder().requests.size(), 1u);

  // One chunk along x: the keep set is the request set grown by one, so nothing leaves it yet; what entered the
  // request set is asked for.
  const ::chunk::ChunkMaskMap around_origin = client.receiver().request_offsets();
  client.move_player({65536, 0, 0});
  client.frame();
  EXPECT_TRUE(client.recorder().unloaded.empty());
  ::chunk::ChunkMaskMap entered = client.receiver().request_offsets().translated({1, 0, 0});
  entered.subtract(around_origin);
  ASSERT_EQ(client.recorder().requests.size(), 2u);
  EXPECT_EQ(cells(client.recorder().requests[1].chunks.masks), cells(entered));
  answer_all();

  // One more: the chunks loaded around the origin that are outside the keep set around (2, 0, 0) go.
  ::chunk::ChunkMaskMap before = client.context.get<::chunk::ChunkMap>()->loaded();
  client.move_player({2 * 65536, 0, 0});
  client.frame();
  ::chunk::ChunkMaskMap left = before;
  left.subtract(client.receiver().keep_offsets().translated({2, 0, 0}));
  EXPECT_FALSE(left.empty());
  EXPECT_EQ(sorted(client.recorder().unloaded), cells(left));
  ::chunk::ChunkMaskMap wanted = client.receiver().request_offsets().translated({2, 0, 0});
  wanted.subtract(before);
  ASSERT_EQ(client.recorder().requests.size(), 3u);
  EXPECT_EQ(cells(client.recorder().requests[2].chunks.masks), cells(wanted));

  // A requested chunk that has left the request set by the time the answer comes is not loaded.
  ASSERT_TRUE(client.recorder().requests[2].chunks.masks.contains({6, 0, 0}));
  client.move_player({-5 * 65536, 0, 0});
  client.context.flush(response({{{6, 0, 0}, one_cell(0, 5)}}));
  EXPECT_FALSE(client.context.get<::chunk::ChunkMap>()->contains({6, 0, 0}));
}

TEST_F(ClientChunkReceiverTest, UpdatesMergeAndWaitWhileHeldThenApplyOnTopOfTheLoadedChunk) {
  start({0, 0, 0}, 0);
  client.frame();
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}, {{1, 0, 0}, one_cell(0, 5)}}));

  client.hold(true);
  CompressedBrickTreeInner two_cells;
  two_cells.contents[2] = voxel::compression_as::Homogenous{11};
  two_cells.contents[3] = voxel::compression_as::Homogenous{12};
  two_cells.mask = 0b1100;
  two_cells.extents = {256, 256, 256};
  const CompressedBrickTree first(two_cells);
  const CompressedBrickTree second = one_cell(3, 13);
  client.context.flush(updated({{{0, 0, 0}, first}}), updated({{{0, 0, 0}, second}}));
  // An update with an empty mask, and one whose mask claims an `Unspecified` cell, which carries nothing.
  CompressedBrickTreeInner claims_empty;
  claims_empty.mask = 0b1;
  client.context.flush(updated({{{1, 0, 0}, CompressedBrickTree()}, {{1, 0, 0}, CompressedBrickTree(claims_empty)}}));
  ASSERT_EQ(client.receiver().pending_updates().size(), 2u);
  EXPECT_EQ(client.receiver().pending_updates().at({1, 0, 0}).inner().mask, 0u);
  client.context.flush(updated({{{0, 1, 0}, CompressedBrickTree(claims_empty)}}));  // also as a chunk's first update
  EXPECT_EQ(client.receiver().pending_updates().at({0, 1, 0}).inner().mask, 0u);
  const auto& merged = client.receiver().pending_updates().at({0, 0, 0}).inner();
  EXPECT_EQ(merged.mask, 0b1100u);
  EXPECT_EQ(merged.contents[3], voxel::compression_as::CompressedAsVolume(voxel::compression_as::Homogenous{13}));
  EXPECT_TRUE(first.inner() == two_cells);  // the received message was not written

  client.frame();
  client.frame();
  EXPECT_TRUE(client.recorder().changed.empty());
  EXPECT_TRUE(same({0, 0, 0}, applied({one_cell(0, 5)})));

  client.hold(false);
  client.frame();
  EXPECT_EQ(sorted(client.recorder().changed), sorted({{0, 0, 0}, {1, 0, 0}}));  // (0, 1, 0) is not loaded
  EXPECT_TRUE(client.receiver().pending_updates().empty());
  EXPECT_TRUE(same({0, 0, 0}, applied({one_cell(0, 5), first, second})));
  EXPECT_TRUE(same({1, 0, 0}, applied({one_cell(0, 5)})));
}

// Applying an update keeps room in the tree for the next; once a chunk's updates stop coming, its tree is fitted to
// its nodes, once, with its voxels as they were and nothing raised.
TEST_F(ClientChunkReceiverTest, AChunkWhoseUpdatesStopIsFittedToItsNodes) {
  start({0, 0, 0}, 0);
  client.frame();
  const CompressedBrickTree first = voxel::compression_as::compress_tree(voxel::testkit::random_tree(1, 48), {256, 256, 256}, 0);
  const CompressedBrickTree second = voxel::compression_as::compress_tree(voxel::testkit::random_tree(2, 48), {256, 256, 256}, 0);
  client.context.flush(response({{{0, 0, 0}, first}, {{1, 0, 0}, one_cell(0, 5)}}));
  client.frame();
  for (std::uint64_t k = 0; k < 2 * kSyncsBeforeFitting; ++k) {  // an update every few frames: not fitted
    if (k % 4 == 0) client.context.flush(updated({{{0, 0, 0}, k % 8 == 0 ? second : first}}));
    client.frame();
    ASSERT_EQ(client.receiver().unfitted_chunks(), 1u) << "frame " << k;
  }
  const auto [nodes, capacity] = nodes_and_capacity({0, 0, 0});
  ASSERT_GT(capacity, nodes);
  const std::size_t changed = client.recorder().changed.size();
  // The last update was applied 3 frames ago: fitted at the sync kSyncsBeforeFitting after it.
  for (std::uint64_t k = 4; k < kSyncsBeforeFitting; ++k) client.frame();
  EXPECT_EQ(client.receiver().unfitted_chunks(), 1u);
  client.frame();
  EXPECT_EQ(client.receiver().unfitted_chunks(), 0u);
  const BrickTree expected = applied({first});
  EXPECT_EQ(nodes_and_capacity({0, 0, 0}), std::make_pair(expected.node_count(), expected.node_count()));
  EXPECT_TRUE(same({0, 0, 0}, expected));
  EXPECT_EQ(client.recorder().changed.size(), changed);
  EXPECT_EQ(nodes_and_capacity({1, 0, 0}).second, applied({one_cell(0, 5)}).capacity());  // never updated
}

TEST_F(ClientChunkReceiverTest, AnUpdateBeforeTheResponseIsAppliedOnTopOfIt) {
  start({0, 0, 0}, 0);
  client.frame();
  client.context.flush(updated({{{0, 0, 0}, one_cell(7, 21)}}));
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}}));
  client.frame();
  EXPECT_THAT(client.recorder().changed, testing::ElementsAre(glm::ivec3(0, 0, 0)));
  EXPECT_TRUE(same({0, 0, 0}, applied({one_cell(0, 5), one_cell(7, 21)})));
}

TEST_F(ClientChunkReceiverTest, AStaleChunkLosesItsHeldUpdateAndUpdatesForUnloadedChunksAreDropped) {
  start({0, 0, 0}, 0);
  client.frame();
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}, {{1, 0, 0}, one_cell(0, 5)}}));
  client.hold(true);
  client.context.flush(updated({{{1, 0, 0}, one_cell(1, 9)}, {{-1, 0, 0}, one_cell(1, 9)}}));
  client.move_player({-2 * 65536, 0, 0});  // (1, 0, 0) is now 3 away: outside the keep set
  client.frame();
  EXPECT_THAT(client.recorder().unloaded, testing::ElementsAre(glm::ivec3(1, 0, 0)));
  EXPECT_EQ(client.receiver().pending_updates().size(), 1u);  // only the chunk never loaded
  client.hold(false);
  client.frame();
  EXPECT_TRUE(client.recorder().changed.empty());
  EXPECT_TRUE(client.receiver().pending_updates().empty());
}

TEST_F(ClientChunkReceiverTest, HeldUpdatesAreKeptOnlyForChunksLoadedOrInTheKeepSet) {
  start({0, 0, 0}, 0);
  client.frame();
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}}));
  client.hold(true);
  // Changes from all over the server's world, held for as long as the server leaves the player's edit unanswered.
  for (int message = 0; message < 10; ++message) {
    on::ChunksUpdated far;
    for (int x = 0; x < 100; ++x) far.updates.push_back({{100 * message + x + 3, 0, 0}, one_cell(1, 9)});
    client.context.flush(far);
    client.frame();
  }
  client.context.flush(
      updated({{{0, 0, 0}, one_cell(1, 9)}, {{0, 0, 2}, one_cell(1, 9)}, {{0, 0, 3}, one_cell(1, 9)}}));
  std::vector<glm::ivec3> kept;
  for (const auto& [key, data] : client.receiver().pending_updates()) kept.emplace_back(key[0], key[1], key[2]);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(sorted(kept), sorted({{0, 0, 0}, {0, 0, 2}}));  // loaded, and not loaded but in the keep set

  client.hold(false);
  client.frame();
  EXPECT_THAT(client.recorder().changed, testing::ElementsAre(glm::ivec3(0, 0, 0)));
  EXPECT_TRUE(same({0, 0, 0}, applied({one_cell(0, 5), one_cell(1, 9)})));
}

TEST_F(ClientChunkReceiverTest, CorruptDataIsRefusedLeavingChunksAsTheyWereLoggedOncePerMessage) {
  logging::Capture capture;
  start({0, 0, 0}, 0);
  client.frame();
  client.context.flush(response({{{0, 0, 0}, corrupt(4)}, {{1, 0, 0}, corrupt(5)}, {{0, 1, 0}, one_cell(0, 5)}}));
  // A new chunk whose data is refused stays empty; the others are unaffected.
  EXPECT_TRUE(same({0, 0, 0}, BrickTree()));
  EXPECT_TRUE(same({1, 0, 0}, BrickTree()));
  EXPECT_TRUE(same({0, 1, 0}, applied({one_cell(0, 5)})));
  client.context.flush(updated({{{0, 1, 0}, corrupt(9)}}));
  client.frame();
  EXPECT_TRUE(same({0, 1, 0}, applied({one_cell(0, 5)})));
  client.frame();
  std::size_t warnings = 0;
  for (const logging::Line& line : capture.lines())
    if (line.message.find("Refused compressed chunk data") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(capture.contains("in a server response: 2 of 3 chunks left as they were"));
  EXPECT_TRUE(capture.contains("in a server update: 1 of 1 chunks left as they were"));
}

TEST_F(ClientChunkReceiverTest, WithoutAPlayerEverythingIsUnloadedAndResponsesLoadNothing) {
  start({0, 0, 0}, 0);
  client.frame();
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}, {{1, 0, 0}, one_cell(0, 5)}}));
  client.context.flush(updated({{{0, 0, 0}, one_cell(1, 9)}}));
  client.context.get_mut<game::world::EntityWorld>()->world_mut().despawn(client.player);
  client.hold(true);
  client.frame();
  EXPECT_EQ(sorted(client.recorder().unloaded), sorted({{0, 0, 0}, {1, 0, 0}}));
  EXPECT_TRUE(client.receiver().pending_updates().empty());
  client.frame();  // nothing is in flight: a response that comes anyway loads nothing
  client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}}));
  EXPECT_FALSE(client.receiver().request_in_flight());
  EXPECT_TRUE(loaded().empty());
}

// A request in flight when the local player goes (none, despawned, or without a Transform): its response loads
// nothing but still ends the request, so the player found again gets the next one at once.
TEST(ClientChunkReceiver, AResponseWithoutAPlayerEndsTheRequestInFlight) {
  enum class Gone { none, despawned, no_transform };
  for (const Gone gone : {Gone::none, Gone::despawned, Gone::no_transform}) {
    SCOPED_TRACE(static_cast<int>(gone));
    testkit::ClientSide client;
    client.spawn_player({0, 0, 0});
    client.set_radius(0);
    client.frame();
    ASSERT_EQ(client.recorder().requests.size(), 1u);
    ASSERT_TRUE(client.receiver().request_in_flight());

    if (gone == Gone::none) {
      client.context.flush(SetProvokingEntity{ecs::Entity{}});
    } else {
      auto world = client.context.get_mut<game::world::EntityWorld>();
      if (gone == Gone::despawned) world->world_mut().despawn(client.player);
      if (gone == Gone::no_transform) (void)world->world_mut().remove<game::world::Transform>(client.player);
    }
    client.context.flush(response({{{0, 0, 0}, one_cell(0, 5)}, {{1, 0, 0}, one_cell(0, 5)}}));
    EXPECT_FALSE(client.receiver().request_in_flight());
    EXPECT_TRUE(client.recorder().loaded.empty());
    EXPECT_TRUE(client.context.get<::chunk::ChunkMap>()->chunks().empty());

    client.spawn_player({0, 0, 0});
    client.frame();
    EXPECT_EQ(client.recorder().requests.size(), 2u);
  }
}

}  // namespace
}  // namespace network::chunk
