#include "game/server/region_loader/chunk_streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "game/server/generation_manager/flat_manager.h"
#include "game/server/region_loader/region_loader_fixture.h"
#include "game/server/storage/records.h"
#include "game/world/material/placeable.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "base/log.h"
#include "kestrine/test_support.h"
#include "tarnlock/lib.h"
#include "velk/page_store/test_backend.h"

namespace region_loader {
namespace {

using testing_support::kWorkerWait;
using testing_support::readings_seen;
using testing_support::wait_until;
using testing_support::worker_wait_deadline;
using voxel::compression_as::CompressedBrickTree;
using voxel::compression_as::CompressionAs;

struct Fatal {
  static constexpr auto handlers() {
    return framework::handlers(framework::on<storage::FatalServerError>(
        [](Fatal& self, const storage::FatalServerError& e) { self.errors.push_back(e.text); }));
  }
  std::vector<std::string> errors;
};

class ChunkStreamerTest : public testing::Test {
 protected:
  ChunkStreamerTest() {
    pool.add_context(data);
    pool.start(2);
    install();
  }
  void install() {
    side.flush(framework::InstallSystem::of<hal::GpuDataContext>(), framework::InstallSystem::of<Fatal>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
  }
  void install_streamer() {
    side.flush(framework::InstallSystem::of<ChunkStreamer>());
    // Whatever is ready is stored, however loaded the machine: the tests below count chunks, not time.
    side.get_mut<ChunkStreamer>()->set_store_time_budget(std::chrono::hours(1));
    side.get_mut<ChunkStreamer>()->set_store_byte_budget(std::uint64_t{1} << 40);
  }
  void set_limit(std::uint32_t n) {
    side.get_mut<server::ServerSettings>()->get_mut().chunks_per_tick = n;
    side.run();
  }
  // A chunk holding the test terrain, loaded as modified.
  void load_modified(const glm::ivec3& position) {
    kestrine::Object tree = side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256));
    kestrine::CommandBuffer buffer("Test chunk command buffer");
    voxel::compression_as::decompress_to_brick_tree(buffer, terrain(), tree.view<voxel::brick::BrickTree>());
    data.submit(std::move(buffer));
    side.get_mut<chunk::ChunkMap>()->load_chunk(position, tree, true);
    side.run();
  }
  void provoker_at_chunk(const glm::ivec3& chunk) {
    side.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Provoker{},
                                                                game::world::Transform{chunk * (256 * 256)});
  }
  // A tick, then the readings it submitted finish: the next tick stores them.
  void tick() {
    side.flush(timing::Tick{});
    EXPECT_TRUE(wait_until(worker_wait_deadline(), [&] { return streamer().readings_ready(); },
                           [&] { return readings_seen(streamer()); }))
        << "waiting for the streamer's readings";
  }
  std::optional<CompressedBrickTree> stored(const glm::ivec3& position) {
    auto read = tarnlock::Tarnlock::begin_read(side.get<storage::DatabaseReadHandle>()->database);
    auto value = read.get<storage::SavedChunk>(storage::chunk_key(position));
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  CompressedBrickTree compressed_of(const kestrine::Object& tree) {
    kestrine::CommandBuffer buffer("Test map command buffer");
    auto mapping = buffer.map_format(kestrine::ViewDescriptor<CompressionAs>::read(tree.view<CompressionAs>()));
    data.submit(std::move(buffer));
    return data.wait_mapping(mapping)->tree;
  }
  static const CompressedBrickTree& terrain() {
    static const CompressedBrickTree tree =
        voxel::compression_as::compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 0);
    return tree;
  }
  const ChunkStreamer& streamer() { return *side.get<ChunkStreamer>(); }
  std::size_t queued() { return side.get<generation_manager::GenerationQueue>()->queued(); }

  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
};

TEST(StoreBatch, TheLimitOrAnEighthOfTheBacklog) {
  EXPECT_EQ(store_batch_size(15, 20), 15u);
  EXPECT_EQ(store_batch_size(15, 3), 3u);
  EXPECT_EQ(store_batch_size(15, 800), 100u);
  EXPECT_EQ(store_batch_size(0, 800), 0u);
}

TEST_F(ChunkStreamerTest, WithNoLimitChunksStillUnloadAndNothingElseHappens) {
  install_streamer();
  set_limit(0);
  for (int x = 0; x < 3; ++x) load_modified({x * 40, 0, 0});
  tick();
  EXPECT_TRUE(side.get<chunk::ChunkMap>()->chunks().empty());
  EXPECT_EQ(streamer().unsaved_chunks().size(), 3u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(stored({0, 0, 0}).has_value());
}

TEST_F(ChunkStreamerTest, TwentyModifiedUnloadsAreStoredFifteenThenFive) {
  install_streamer();
  for (int x = 0; x < 20; ++x) load_modified({x, 100, 0});
  tick();  // unloaded; the first fifteen are being read
  EXPECT_EQ(streamer().unsaved_chunks().size(), 20u);
  EXPECT_FALSE(stored({0, 100, 0}).has_value());
  tick();
  EXPECT_EQ(streamer().unsaved_chunks().size(), 5u);
  int count = 0;
  for (int x = 0; x < 20; ++x) count += stored({x, 100, 0}).has_value() ? 1 : 0;
  EXPECT_EQ(count, 15);
  tick();
  EXPECT_TRUE(streamer().unsaved_chunks().empty());
  for (int x = 0; x < 20; ++x) EXPECT_TRUE(stored({x, 100, 0}).has_value()) << x;
}

TEST_F(ChunkStreamerTest, AStoredChunkComesBackEqualAndUnknownOnesGoToGeneration) {
  install_streamer();
  load_modified({0, 0, 0});
  tick();
  tick();
  ASSERT_TRUE(stored({0, 0, 0}).has_value());
  EXPECT_EQ(*stored({0, 0, 0}), terrain());

  provoker_at_chunk({0, 0, 0});
  tick();
  const chunk::LoadedChunk* back = side.get<chunk::ChunkMap>()->find({0, 0, 0});
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->modified);
  EXPECT_EQ(compressed_of(back->tree), terrain());
  EXPECT_EQ(queued(), 14u);  // the other examined entries of the first 15
}

TEST_F(ChunkStreamerTest, AModifiedChunkProvokedAgainBeforeItIsStoredReturnsModified) {
  install_streamer();
  set_limit(0);
  load_modified({0, 0, 0});
  load_modified({50, 0, 0});
  tick();
  ASSERT_EQ(streamer().unsaved_chunks().size(), 2u);
  const glm::ivec3 second = streamer().unsaved_chunks()[1].position;
  set_limit(1);
  provoker_at_chunk(second);
  tick();
  const chunk::LoadedChunk* back = side.get<chunk::ChunkMap>()->find(second);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->modified);
  EXPECT_FALSE(stored(second).has_value());
  ASSERT_EQ(streamer().unsaved_chunks().size(), 1u);  // the first, read this tick and stored the next
  tick();
  EXPECT_TRUE(streamer().unsaved_chunks().empty());
  EXPECT_FALSE(stored(second).has_value());
}

TEST_F(ChunkStreamerTest, GenerationResultsLoadOnlyNewLevelEightChunks) {
  install_streamer();
  load_modified({0, 0, 0});
  auto fresh = [&] { return side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)); };
  const kestrine::Object existing = side.get<chunk::ChunkMap>()->find({0, 0, 0})->tree;
  generation_manager::RegionsGenerated generated;
  generated.regions.push_back({fresh(), chunk::RegionKey::of_chunk({0, 0, 0})});       // already loaded
  generated.regions.push_back({fresh(), chunk::RegionKey::from_corner({512, 0, 0}, 9)});  // another level
  generated.regions.push_back({fresh(), chunk::RegionKey::of_chunk({-1, 2, 3})});
  side.flush(std::move(generated));
  const auto& chunks = side.get<chunk::ChunkMap>()->chunks();
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(side.get<chunk::ChunkMap>()->find({0, 0, 0})->tree, existing);
  ASSERT_NE(side.get<chunk::ChunkMap>()->find({-1, 2, 3}), nullptr);
  EXPECT_FALSE(side.get<chunk::ChunkMap>()->find({-1, 2, 3})->modified);
}

TEST_F(ChunkStreamerTest, ABacklogShrinksByAnEighthPerTick) {
  install_streamer();
  {
    auto chunks = side.get_mut<chunk::ChunkMap>();
    for (int x = 0; x < 400; ++x)
      chunks->load_chunk({x, 100, 0}, side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)),
                         true);
  }
  side.run();
  tick();
  EXPECT_EQ(streamer().unsaved_chunks().size(), 400u);
  tick();
  EXPECT_EQ(streamer().unsaved_chunks().size(), 350u);
  tick();
  EXPECT_EQ(streamer().unsaved_chunks().size(), 350u - 43u);
}

TEST_F(ChunkStreamerTest, AFullStoreRefusesTerrainEditsButAcknowledgesThem) {
  struct Acks {
    static constexpr auto handlers() {
      return framework::handlers(framework::on<chunk::on::TerrainEditAttempted>(
          [](Acks& self, const chunk::on::TerrainEditAttempted&) { ++self.count; }));
    }
    int count = 0;
  };
  side.flush(framework::InstallSystem::of<Acks>());
  install_streamer();
  side.get_mut<server::ServerSettings>()->get_mut().max_store_bytes = 1;
  side.run();
  load_modified({40, 0, 0});
  tick();
  tick();
  EXPECT_TRUE(side.get<chunk::TerrainManager>()->edits_paused());

  const ecs::Entity player = side.get_mut<game::world::EntityWorld>()->world_mut().spawn(
      game::world::Transform{glm::ivec3(10 * 256)});
  side.get_mut<chunk::ChunkMap>()->load_chunk(
      {0, 0, 0}, side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)), false);
  logging::Capture capture;
  side.flush(chunk::notify::DestroyTerrainVolume{player, {0, 0, 0}},
             chunk::notify::DestroyTerrainVolume{player, {0, 0, 0}});
  EXPECT_EQ(side.get<Acks>()->count, 2);
  EXPECT_FALSE(side.get<chunk::ChunkMap>()->find({0, 0, 0})->modified);
  int warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.level == logging::Level::warn ? 1 : 0;
  EXPECT_EQ(warnings, 1);
}

// The bound counts what the store holds (its pages in use), not its length, which runs ahead of them: a store longer
// than the bound but holding less takes edits; one holding more refuses them, with one warning; and one that stores
// a chunk anew in fewer pages, falling below the bound, takes them again.
TEST_F(ChunkStreamerTest, TheStoreBoundCountsWhatTheStoreHoldsNotItsLength) {
  struct Acks {
    static constexpr auto handlers() {
      return framework::handlers(framework::on<chunk::on::TerrainEditAttempted>(
          [](Acks& self, const chunk::on::TerrainEditAttempted&) { ++self.count; }));
    }
    int count = 0;
  };
  side.flush(framework::InstallSystem::of<Acks>());
  install_streamer();
  auto in_use = [&] { return side.get<storage::DatabaseHandle>()->in_use(); };
  auto paused = [&] { return side.get<chunk::TerrainManager>()->edits_paused(); };
  auto set_bound = [&](std::uint64_t bytes) {
    side.get_mut<server::ServerSettings>()->get_mut().max_store_bytes = bytes;
    side.run();
  };
  // Ticks until the store holds a steady amount: what was unloaded is stored and the pages its commits freed are back.
  auto settle = [&] {
    std::uint64_t last = 0;
    for (int ticks = 0; ticks < 20; ++ticks) {
      tick();
      if (streamer().unsaved_chunks().empty() && in_use() == last) return;
      last = in_use();
    }
    ADD_FAILURE() << "the store did not settle";
  };
  // The player provokes the chunks around it, so the ones it edits stay loaded (and are not stored).
  const ecs::Entity player = side.get_mut<game::world::EntityWorld>()->world_mut().spawn(
      game::world::Provoker{}, game::world::Transform{glm::ivec3(10 * 256)});
  for (int x = 0; x < 3; ++x) {
    side.get_mut<chunk::ChunkMap>()->load_chunk(
        {x, 0, 0}, side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)), false);
  }
  auto edit = [&](int x) {
    side.flush(chunk::notify::DestroyTerrainVolume{player, {x * 256, 0, 0}});
    return side.get<chunk::ChunkMap>()->find({x, 0, 0})->modified;
  };
  const glm::ivec3 far(40, 0, 0);
  load_modified(far);
  settle();
  const storage::StoreSize size = side.get<storage::DatabaseHandle>()->size();
  ASSERT_LT(size.in_use + 2 * 4096, size.length);

  set_bound((size.in_use + size.length) / 2);
  tick();
  EXPECT_FALSE(paused());
  EXPECT_TRUE(edit(0));

  set_bound(in_use() - 1);
  tick();
  EXPECT_TRUE(paused());
  const int acks = side.get<Acks>()->count;
  logging::Capture capture;
  EXPECT_FALSE(edit(1));
  EXPECT_FALSE(edit(1));
  EXPECT_EQ(side.get<Acks>()->count, acks + 2);
  int warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.level == logging::Level::warn ? 1 : 0;
  EXPECT_EQ(warnings, 1);

  // The far chunk stored again, emptied: what its terrain took beyond a page is freed.
  const std::uint64_t full = in_use();
  side.get_mut<chunk::ChunkMap>()->load_chunk(
      far, side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)), true);
  settle();
  EXPECT_LT(in_use(), full);
  EXPECT_FALSE(paused());
  EXPECT_TRUE(edit(2));
}

TEST_F(ChunkStreamerTest, ANewProvokingRadiusKeepsTheModifiedChunksNotYetStored) {
  install_streamer();
  set_limit(0);
  for (int x = 0; x < 3; ++x) load_modified({x * 40, 0, 0});
  tick();
  ASSERT_EQ(streamer().unsaved_chunks().size(), 3u);
  side.get_mut<server::ServerSettings>()->get_mut().provoking_radius = 500;
  side.run();
  ASSERT_EQ(side.get<RegionProvoker>()->radius, 500u);
  // The streamer lives on with its backlog and stores it once its limit allows.
  ASSERT_EQ(streamer().unsaved_chunks().size(), 3u);
  set_limit(3);
  tick();
  tick();
  for (int x = 0; x < 3; ++x) {
    const auto saved = stored({x * 40, 0, 0});
    ASSERT_TRUE(saved.has_value()) << x;
    EXPECT_EQ(*saved, terrain());
  }
  EXPECT_TRUE(side.get<Fatal>()->errors.empty());
}

// A chunk whose reading cannot be ready (a write to it is still running) holds neither the tick nor the chunks behind
// it: they are stored, and it is stored once its reading is ready.
TEST_F(ChunkStreamerTest, AChunkWhoseReadingIsNotReadyWaitsWithoutHoldingTheTick) {
  install_streamer();
  for (int x = 0; x < 3; ++x) load_modified({x * 40, 0, 0});
  // The other chunks' readings are awaited generously (a busy machine runs the workers late), and the slow write is
  // held for longer still, so that a streamer that waited for it is told apart from one that was merely slow;
  // bounded, so a streamer that waits for this chunk fails the checks below instead of hanging.
  auto view = side.get<chunk::ChunkMap>()->find({40, 0, 0})->tree.view<voxel::brick::BrickTree>();
  kestrine::testing::HeldWrite hold(data,
                                    kestrine::ViewDescriptor<voxel::brick::BrickTree>::write(
                                        std::move(view), world::IAxisAlignedBoundingBox({0, 0, 0}, {4, 4, 4})),
                                    2 * kWorkerWait);
  side.flush(timing::Tick{});  // unloaded, the three readings submitted
  auto ready_at = [&](int x) {
    for (const StreamedChunk& c : streamer().unsaved_chunks())
      if (c.position.x == x) return c.reading != nullptr && c.reading->ready();
    return false;
  };
  ASSERT_TRUE(wait_until(
      worker_wait_deadline(), [&] { return ready_at(0) && ready_at(80); },
      [&] { return fmt::format("ready at x = 0: {}, at x = 80: {}", ready_at(0), ready_at(80)); }))
      << "the readings of the chunks beside the slow one waited for it";
  side.flush(timing::Tick{});
  EXPECT_FALSE(hold.gave_up()) << "the tick waited for the slow chunk until its write gave up";
  EXPECT_TRUE(stored({0, 0, 0}).has_value());
  EXPECT_TRUE(stored({80, 0, 0}).has_value());
  EXPECT_FALSE(stored({40, 0, 0}).has_value());
  ASSERT_EQ(streamer().unsaved_chunks().size(), 1u);
  hold.release();
  tick();
  tick();
  EXPECT_TRUE(streamer().unsaved_chunks().empty());
  ASSERT_TRUE(stored({40, 0, 0}).has_value());
  EXPECT_EQ(*stored({40, 0, 0}), terrain());
}

// Past its byte budget a tick stores no further chunk, but always the first ready one.
TEST_F(ChunkStreamerTest, ATickStoresWithinItsByteBudgetAndAtLeastOneChunk) {
  install_streamer();
  side.get_mut<ChunkStreamer>()->set_store_byte_budget(1);
  for (int x = 0; x < 3; ++x) load_modified({x * 40, 0, 0});
  tick();  // unloaded and read
  for (std::size_t left : {2u, 1u, 0u}) {
    tick();
    EXPECT_EQ(streamer().unsaved_chunks().size(), left);
  }
  for (int x = 0; x < 3; ++x) EXPECT_TRUE(stored({x * 40, 0, 0}).has_value());
}

// Chunks the budget leaves waiting once their reading is ready let their trees go: the backlog holds compressed
// forms. One provoked again before it is stored comes back from its reading, modified, with the same voxels.
TEST_F(ChunkStreamerTest, AChunkLeftWaitingByTheBudgetKeepsOnlyItsReadingAndComesBackFromIt) {
  install_streamer();
  side.get_mut<ChunkStreamer>()->set_store_byte_budget(1);
  for (int x = 0; x < 3; ++x) load_modified({x * 40, 0, 0});
  tick();  // unloaded and read
  tick();  // one stored
  ASSERT_EQ(streamer().unsaved_chunks().size(), 2u);
  for (const StreamedChunk& waiting : streamer().unsaved_chunks()) {
    EXPECT_FALSE(waiting.chunk) << waiting.position.x;
    ASSERT_NE(waiting.reading, nullptr);
    EXPECT_EQ(waiting.reading->tree(), terrain());
  }

  const glm::ivec3 again = streamer().unsaved_chunks().back().position;
  provoker_at_chunk(again);
  tick();
  const chunk::LoadedChunk* back = side.get<chunk::ChunkMap>()->find(again);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->modified);
  EXPECT_EQ(compressed_of(back->tree), terrain());
  EXPECT_FALSE(stored(again).has_value());
  for (const StreamedChunk& waiting : streamer().unsaved_chunks()) EXPECT_NE(waiting.position, again);
}

// A backlog far longer than a batch comes to hold no tree once its readings are ready, not only the batch it stores
// next: the trees go a few a tick (each is reclaimed at the next submission, on the server thread), the longest to
// wait first; and a tick stores no more than a batch however many readings are ready.
TEST_F(ChunkStreamerTest, EveryChunkOfALongBacklogComesToWaitAsItsReadingAFewTreesATick) {
  install_streamer();
  set_limit(1);
  constexpr int kChunks = 3 * static_cast<int>(kTreesLetGoPerTick);
  for (int x = 0; x < kChunks; ++x) load_modified({x, 100, 0});
  tick();  // unloaded and read
  ASSERT_EQ(streamer().unsaved_chunks().size(), static_cast<std::size_t>(kChunks));
  const auto with_trees = [&] {
    std::vector<int> xs;
    for (const StreamedChunk& waiting : streamer().unsaved_chunks())
      if (waiting.chunk) xs.push_back(waiting.position.x);
    std::sort(xs.begin(), xs.end());
    return xs;
  };
  std::vector<int> before = with_trees();
  for (int ticks = 1; !before.empty(); ++ticks) {
    ASSERT_LE(ticks, kChunks) << "trees still held: " << before.size();
    const std::size_t waiting = streamer().unsaved_chunks().size();
    tick();
    EXPECT_EQ(streamer().unsaved_chunks().size(), waiting - store_batch_size(1, waiting)) << "tick " << ticks;
    const std::vector<int> after = with_trees();
    std::size_t let_go = 0;
    for (const int x : before) {
      const bool still_waiting = std::any_of(streamer().unsaved_chunks().begin(), streamer().unsaved_chunks().end(),
                                             [&](const StreamedChunk& c) { return c.position.x == x; });
      let_go += still_waiting && !std::binary_search(after.begin(), after.end(), x) ? 1 : 0;
    }
    EXPECT_LE(let_go, kTreesLetGoPerTick) << "tick " << ticks;
    if (ticks == 1) {
      // The chunks at the back of the list, the last to be stored, went first.
      EXPECT_EQ(let_go, kTreesLetGoPerTick);
      for (std::size_t i = streamer().unsaved_chunks().size() - kTreesLetGoPerTick;
           i < streamer().unsaved_chunks().size(); ++i) {
        EXPECT_FALSE(streamer().unsaved_chunks()[i].chunk) << i;
      }
    }
    before = after;
  }
  for (const StreamedChunk& waiting : streamer().unsaved_chunks()) {
    ASSERT_NE(waiting.reading, nullptr);
    EXPECT_EQ(waiting.reading->tree(), terrain()) << waiting.position.x;
  }
}

// The first voxel where two chunks differ: the store keeps voxels, not the tree's layout.
std::optional<glm::uvec3> first_difference(const voxel::brick::BrickTree& a, const voxel::brick::BrickTree& b) {
  for (std::uint32_t x = 0; x < 256; ++x)
    for (std::uint32_t y = 0; y < 256; ++y)
      for (std::uint32_t z = 0; z < 256; ++z)
        if (a.voxel(x, y, z) != b.voxel(x, y, z)) return glm::uvec3(x, y, z);
  return std::nullopt;
}

// The server as it runs: Kestrine commands on a worker pool, the flat world generated, edits made by the terrain
// manager. Each step ticks until what it waits for holds, however many ticks that takes, bounded only generously in
// time.
class StreamerOnWorkersTest : public testing::Test {
 protected:
  StreamerOnWorkersTest() {
    pool.add_context(data);
    pool.start(2);
    side.flush(framework::InstallSystem::of<hal::GpuDataContext>(), framework::InstallSystem::of<Fatal>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
    side.flush(framework::InstallSystem::of<server::ServerSettings>());
    side.get_mut<server::ServerSettings>()->get_mut().provoking_radius = 256;  // a few dozen chunks per player
    side.run();
    side.flush(framework::InstallSystem::of<generation_manager::FlatGenerationManager>(),
               framework::InstallSystem::of<ChunkStreamer>());
    player = side.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Provoker{},
                                                                        game::world::Transform{glm::ivec3(0)});
    step = side.get<timing::FrameTime>()->instant;
  }
  ~StreamerOnWorkersTest() override { EXPECT_TRUE(side.get<Fatal>()->errors.empty()); }

  // Moves the player to the bottom corner of `chunk` (the flat world's surface chunks lie at y = -1).
  void move_to(const glm::ivec3& chunk) {
    side.get_mut<game::world::EntityWorld>()->world_mut().get<game::world::Transform>(player)->position =
        chunk * (256 * 256);
  }
  // Ticks until `done` holds, each tick once the readings the last one asked for are ready (the chunks read for
  // storing in one tick are stored in the next), all within one kWorkerWait; fails with what it saw.
  template <class Done>
  testing::AssertionResult tick_until(Done&& done) {
    const auto deadline = worker_wait_deadline();
    for (int ticks = 1;; ++ticks) {
      side.flush(timing::Tick{});
      const auto seen = [&] {
        return fmt::format("after {} ticks, {} chunks loaded; {}", ticks, side.get<chunk::ChunkMap>()->chunks().size(),
                           readings_seen(streamer()));
      };
      testing::AssertionResult read = wait_until(deadline, [&] { return streamer().readings_ready(); }, seen);
      if (!read) return read << " (waiting for the streamer's readings)";
      if (done()) return testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > deadline)
        return testing::AssertionFailure() << "not so within " << kWorkerWait.count() << " s: " << seen();
    }
  }
  const chunk::LoadedChunk* loaded(const glm::ivec3& chunk) { return side.get<chunk::ChunkMap>()->find(chunk); }
  bool is_stored(const glm::ivec3& chunk) {
    auto read = tarnlock::Tarnlock::begin_read(side.get<storage::DatabaseReadHandle>()->database);
    auto value = read.get<storage::SavedChunk>(storage::chunk_key(chunk));
    EXPECT_TRUE(value.has_value());
    return value && value->has_value();
  }
  // Carves a sphere out of `chunk`, well inside it, through the terrain manager; a new step each time so the
  // per-step edit budget never refuses it.
  void destroy_in(const glm::ivec3& chunk) {
    step = step + timing::Duration::from_millis(50);
    side.get_mut<timing::FrameTime>()->instant = step;
    side.flush(chunk::notify::DestroyTerrainVolume{player, chunk * 256 + glm::ivec3(100, 100, 100)});
  }
  const ChunkStreamer& streamer() { return *side.get<ChunkStreamer>(); }
  voxel::brick::BrickTree read(const kestrine::Object& object) {
    kestrine::CommandBuffer buffer("Test read back command buffer");
    auto mapping = buffer.map_format(
        kestrine::ViewDescriptor<voxel::brick::BrickTree>::read(object.view<voxel::brick::BrickTree>()));
    data.submit(std::move(buffer));
    voxel::brick::BrickTree copy;
    {
      auto tree = data.wait_mapping(mapping);
      copy = *tree;
    }
    return copy;
  }

  // Dropped in reverse: the systems (holding objects) first, then the workers, then the Kestrine context.
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
  ecs::Entity player;
  timing::Instant step;
};

TEST_F(StreamerOnWorkersTest, AnEditedChunkComesBackFromTheStoreVoxelEqual) {
  const glm::ivec3 home(0, -1, 0);
  move_to(home);
  ASSERT_TRUE(tick_until([&] { return loaded(home) != nullptr; }));
  const voxel::brick::BrickTree generated = read(loaded(home)->tree);
  ASSERT_EQ(generated.voxel(116, 116, 116), generation_manager::kFlatSoil);

  destroy_in(home);
  ASSERT_TRUE(loaded(home)->modified);
  const voxel::brick::BrickTree edited = read(loaded(home)->tree);
  ASSERT_NE(edited.voxel(116, 116, 116), generation_manager::kFlatSoil);  // the sphere's centre is carved out

  move_to({64, -1, 0});
  ASSERT_TRUE(tick_until([&] { return loaded(home) == nullptr && is_stored(home); }));
  EXPECT_TRUE(side.get<ChunkStreamer>()->unsaved_chunks().empty());

  move_to(home);
  ASSERT_TRUE(tick_until([&] { return loaded(home) != nullptr; }));
  EXPECT_FALSE(loaded(home)->modified);  // read from the store, not kept back unsaved
  EXPECT_EQ(first_difference(read(loaded(home)->tree), edited), std::nullopt);
}

// A player who edited every chunk around it (257 with the default radius) and then leaves them all at once: every one
// of them is stored, a batch at a time, and comes back with its edit.
TEST_F(StreamerOnWorkersTest, EveryChunkLeftAtOnceIsStoredAndComesBackWithItsEdit) {
  {
    auto settings = side.get_mut<server::ServerSettings>();
    settings->get_mut().provoking_radius = 1000;
    settings->get_mut().new_chunks_per_minute = 1000;
  }
  side.run();
  const glm::ivec3 home(0, -1, 0);
  move_to(home);
  std::vector<glm::ivec3> around;
  ASSERT_TRUE(tick_until([&] {
    around.clear();
    side.get<chunk::ChunkMap>()->loaded().for_each_cell([&](const glm::ivec3& c) { around.push_back(c); });
    return around.size() == 257;
  })) << around.size() << " of the 257 chunks around the player loaded";
  const std::uint32_t placed = world::material::placed_material(1).word;
  for (const glm::ivec3& c : around) {
    move_to(c);  // within reach of its own chunk
    step = step + timing::Duration::from_millis(50);
    side.get_mut<timing::FrameTime>()->instant = step;
    side.flush(chunk::notify::PlaceTerrainVolume{player, c * 256 + glm::ivec3(100, 100, 100), 1});
    ASSERT_TRUE(loaded(c)->modified);
  }
  move_to({64, -1, 0});
  std::size_t most_waiting = 0;
  ASSERT_TRUE(tick_until([&] {
    most_waiting = std::max(most_waiting, streamer().unsaved_chunks().size());
    return streamer().unsaved_chunks().empty();
  }));
  EXPECT_EQ(most_waiting, 257u);
  for (const glm::ivec3& c : around) EXPECT_TRUE(is_stored(c)) << c.x << " " << c.y << " " << c.z;

  move_to(home);
  ASSERT_TRUE(tick_until([&] {
    return std::all_of(around.begin(), around.end(), [&](const glm::ivec3& c) { return loaded(c) != nullptr; });
  })) << std::count_if(around.begin(), around.end(), [&](const glm::ivec3& c) { return loaded(c) == nullptr; })
      << " of the chunks left not loaded back";
  for (const glm::ivec3& c : around) {
    EXPECT_FALSE(loaded(c)->modified);
    EXPECT_EQ(read(loaded(c)->tree).voxel(106, 106, 106), placed) << c.x << " " << c.y << " " << c.z;
  }
}

TEST_F(StreamerOnWorkersTest, ATeleportingEditorKeepsTheBacklogAndTheStoreWithinTheirCaps) {
  const std::uint32_t limit = side.get<server::ServerSettings>()->get().chunks_per_tick;
  auto in_use = [&] { return side.get<storage::DatabaseHandle>()->in_use(); };
  auto paused = [&] { return side.get<chunk::TerrainManager>()->edits_paused(); };
  // The chunks unloaded in the last tick, read there, and stored in the next: two batches at most.
  auto backlog_within_cap = [&] {
    EXPECT_LE(streamer().unsaved_chunks().size(), 2 * limit);
    return true;
  };
  // Four chunks within the player's reach and provoking radius: the one it stands in and three beside it.
  auto edited_chunks = [](int jump) {
    const glm::ivec3 at(64 * jump, -1, 0);
    return std::array<glm::ivec3, 4>{at, at + glm::ivec3(1, 0, 0), at - glm::ivec3(1, 0, 0), at + glm::ivec3(0, 0, 1)};
  };
  constexpr int kJumps = 10;
  constexpr int kLastAccepted = 3;  // the store is full once this jump's edits are stored
  std::uint64_t full_bytes = 0;
  for (int jump = 0; jump < kJumps; ++jump) {
    SCOPED_TRACE(jump);
    const auto chunks = edited_chunks(jump);
    move_to(chunks[0]);
    ASSERT_TRUE(tick_until([&] {
      return backlog_within_cap() &&
             std::all_of(chunks.begin(), chunks.end(), [&](const glm::ivec3& c) { return loaded(c) != nullptr; });
    }));
    if (jump == kLastAccepted + 1) {
      // Once every chunk edited so far is stored and the pages its commits freed came back, a cap just below what
      // the store holds makes it full.
      std::uint64_t last = 0;
      ASSERT_TRUE(tick_until([&] {
        const std::uint64_t now = in_use();
        const bool steady = streamer().unsaved_chunks().empty() && now == last;
        last = now;
        return steady;
      }));
      full_bytes = in_use();
      side.get_mut<server::ServerSettings>()->get_mut().max_store_bytes = full_bytes - 1;
      side.run();
      ASSERT_TRUE(tick_until([] { return true; }));
    }
    EXPECT_EQ(paused(), jump > kLastAccepted);
    for (const glm::ivec3& c : chunks) destroy_in(c);
    for (const glm::ivec3& c : chunks) EXPECT_EQ(loaded(c)->modified, jump <= kLastAccepted) << c.x << " " << c.z;
  }
  move_to({-64, -1, 0});
  ASSERT_TRUE(tick_until([&] { return backlog_within_cap() && streamer().unsaved_chunks().empty(); }));
  for (int jump = 0; jump < kJumps; ++jump)
    for (const glm::ivec3& c : edited_chunks(jump)) EXPECT_EQ(is_stored(c), jump <= kLastAccepted) << jump;
  EXPECT_EQ(in_use(), full_bytes);  // the refused edits left nothing to store
}

TEST(ChunkStreamerStore, AFailingStoreRaisesAFatalServerError) {
  auto disk = std::make_shared<velk::TestBackend::Disk>();
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(data);
  pool.start(1);
  framework::Context side;
  side.flush(framework::InstallSystem::of<hal::GpuDataContext>(), framework::InstallSystem::of<Fatal>(),
             framework::InstallSystem::of<storage::WorldStorageBackend>());
  side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
  side.get_mut<storage::WorldStorageBackend>()->set_factory([disk] { return std::make_unique<velk::TestBackend>(disk); });
  side.flush(framework::InstallSystem::of<ChunkStreamer>());
  disk->fail(velk::TestBackend::Op::Write);
  disk->fail(velk::TestBackend::Op::SyncData);
  side.get_mut<chunk::ChunkMap>()->load_chunk(
      {0, 0, 0}, side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)), true);
  // The chunk is read in the first tick and stored in a later one, once its reading is ready.
  int ticks = 0;
  EXPECT_TRUE(wait_until(
      worker_wait_deadline(),
      [&] {
        if (!side.get<Fatal>()->errors.empty()) return true;
        side.flush(timing::Tick{});
        ++ticks;
        return false;
      },
      [&] { return fmt::format("no error after {} ticks; {}", ticks, readings_seen(*side.get<ChunkStreamer>())); }));
  ASSERT_EQ(side.get<Fatal>()->errors.size(), 1u);
  EXPECT_THAT(side.get<Fatal>()->errors[0], testing::StartsWith("Error interacting with database: "));
}

}  // namespace
}  // namespace region_loader
