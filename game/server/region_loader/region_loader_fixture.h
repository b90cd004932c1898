#pragma once
// A server-side context with the region loader installed, Kestrine commands on two workers and the world store on a
// test backend whose failures the tests switch on; what the loader raises is recorded. Also the bounded wait with
// which this folder's tests wait for what the workers do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sanitizers.h"
#include "game/network/codec/messages.h"
#include "game/server/region_loader/region_loader.h"
#include "game/server/storage/records.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "tarnlock/lib.h"
#include "velk/page_store/test_backend.h"

namespace region_loader::testing_support {

using chunk::RegionKey;
using voxel::brick::BrickTree;
using voxel::compression_as::CompressedBrickTree;
using voxel::compression_as::CompressedBrickTreeInner;

// How long one step of a test may wait for what the workers do (readings, rebuilds, a phase of ticks): generously,
// as on two busy cores a worker's turns come seconds apart (one chunk's reading was seen ready 48 s after it was
// asked for), and the step ends as soon as its condition holds, however many ticks or polls that takes.
inline constexpr std::chrono::seconds kWorkerWait(120 * base::kTimeScale);

inline std::chrono::steady_clock::time_point worker_wait_deadline() {
  return std::chrono::steady_clock::now() + kWorkerWait;
}

// Polls until `done` holds, or fails once `deadline` has passed with what `seen` (a string) describes.
template <class Done, class Seen>
::testing::AssertionResult wait_until(std::chrono::steady_clock::time_point deadline, Done&& done, Seen&& seen) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "not so within " << kWorkerWait.count() << " s: " << seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// What a wait for the streamer's readings saw.
inline std::string readings_seen(const ChunkStreamer& streamer) {
  std::size_t unread = 0, not_ready = 0;
  for (const StreamedChunk& waiting : streamer.unsaved_chunks()) {
    unread += waiting.reading == nullptr ? 1 : 0;
    not_ready += waiting.reading != nullptr && !waiting.reading->ready() ? 1 : 0;
  }
  return fmt::format("{} chunks wait to be stored, {} of them with a reading not yet ready and {} not yet read",
                     streamer.unsaved_chunks().size(), not_ready, unread);
}

struct Recorder {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<PlayerRegionsLoaded>([](Recorder& r, const PlayerRegionsLoaded& e) { r.loaded.push_back(e); }),
        framework::on<chunk::on::RegionsDirty>(
            [](Recorder& r, const chunk::on::RegionsDirty& e) { r.dirty.push_back(e.regions); }),
        framework::on<storage::FatalServerError>(
            [](Recorder& r, const storage::FatalServerError& e) { r.fatal.push_back(e.text); }));
  }
  std::vector<PlayerRegionsLoaded> loaded;
  std::vector<std::vector<RegionKey>> dirty;
  std::vector<std::string> fatal;
};

// A stored value that is not a compressed tree, under the region table's name.
struct RawSavedRegion {
  static constexpr std::string_view table_name = "SavedRegion";
  static constexpr std::size_t key_width = 16;
  static constexpr std::optional<std::size_t> value_width = std::nullopt;
  using Value = std::vector<std::uint8_t>;
  static Value encode(const Value& bytes) { return bytes; }
  static Value decode(std::span<const std::uint8_t> bytes) { return Value(bytes.begin(), bytes.end()); }
};

inline RegionKey key(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t level) {
  return RegionKey{x, y, z, level, {}};
}

// Every cell one voxel word.
inline CompressedBrickTree uniform_region(std::uint32_t word) {
  CompressedBrickTreeInner inner;
  for (auto& cell : inner.contents) cell = voxel::compression_as::Homogenous{word};
  inner.mask = ~std::uint64_t{0};
  inner.extents = glm::uvec3(256);
  return CompressedBrickTree(std::move(inner));
}

// A region whose one sparse cell holds `bytes` bytes (never decompressed: only its size counts).
inline CompressedBrickTree sized_region(std::size_t bytes) {
  CompressedBrickTree tree = uniform_region(0);
  tree.make_mut().contents[0] =
      voxel::compression_as::Sparse{voxel::compression_as::make_shared_bytes(std::vector<std::uint8_t>(bytes)), 1};
  return tree;
}

inline const BrickTree& terrain_tree() {
  static const BrickTree tree = voxel::testkit::terrain_chunk();
  return tree;
}
inline const CompressedBrickTree& terrain() {
  static const CompressedBrickTree tree = voxel::compression_as::compress_tree(terrain_tree(), {256, 256, 256}, 0);
  return tree;
}

inline BrickTree decompressed(const CompressedBrickTree& compressed) {
  BrickTree tree;
  EXPECT_TRUE(voxel::compression_as::decompress_into(tree, compressed).has_value());
  return tree;
}

class RegionLoaderFixture : public testing::Test {
 protected:
  RegionLoaderFixture() {
    pool.add_context(data);
    pool.start(2);
    side.flush(framework::InstallSystem::of<hal::GpuDataContext>(), framework::InstallSystem::of<Recorder>(),
               framework::InstallSystem::of<storage::WorldStorageBackend>(),
               framework::InstallSystem::of<timing::ClockSource>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
    side.get_mut<storage::WorldStorageBackend>()->set_factory(
        [disk = disk] { return std::make_unique<velk::TestBackend>(disk); });
    side.get_mut<timing::ClockSource>()->set_clock(clock);
    side.flush(framework::InstallSystem::of<RegionLoader>(), timing::SetTickInterval{timing::Duration::from_millis(25)});
    // Rebuilt regions are stored within a time budget a tick, which an instrumented build's slower stores would
    // spread over more ticks than a test steps: the tests about that budget set their own.
    loader().store_time_budget = std::chrono::hours(1);
    loader().store_budget = StoreBudget(loader().store_time_budget, loader().store_byte_budget);
  }

  const std::shared_ptr<velk::Database>& database() { return side.get<storage::DatabaseHandle>()->database; }
  void write(const std::function<void(tarnlock::TarnlockWrite&)>& body) {
    auto transaction = tarnlock::Tarnlock::begin_write(database());
    ASSERT_TRUE(transaction.has_value());
    body(*transaction);
    ASSERT_TRUE(std::move(*transaction).commit().has_value());
  }
  void store_region(const RegionKey& k, const CompressedBrickTree& tree) {
    write([&](tarnlock::TarnlockWrite& w) { ASSERT_TRUE(w.insert<storage::SavedRegion>(k.to_bytes(), tree)); });
  }
  void store_chunk(const glm::ivec3& chunk, const CompressedBrickTree& tree) {
    write([&](tarnlock::TarnlockWrite& w) { ASSERT_TRUE(w.insert<storage::SavedChunk>(storage::chunk_key(chunk), tree)); });
  }
  void set_dirty(const RegionKey& k, std::uint8_t bits) {
    write([&](tarnlock::TarnlockWrite& w) { ASSERT_TRUE(w.insert<storage::SavedRegionDirtiness>(k.to_bytes(), bits)); });
  }
  std::uint8_t dirtiness(const RegionKey& k) {
    auto value = tarnlock::Tarnlock::begin_read(database()).get<storage::SavedRegionDirtiness>(k.to_bytes());
    EXPECT_TRUE(value.has_value());
    return value && *value ? **value : 0;
  }
  std::optional<CompressedBrickTree> stored_region(const RegionKey& k) {
    auto value = tarnlock::Tarnlock::begin_read(database()).get<storage::SavedRegion>(k.to_bytes());
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

  // A chunk object holding `tree`, loaded into the chunk map.
  kestrine::Object load_chunk(const glm::ivec3& position, const CompressedBrickTree& tree) {
    kestrine::Object object = side.get<hal::GpuDataContext>()->allocate<BrickTree>(glm::uvec3(256));
    kestrine::CommandBuffer buffer("Test chunk command buffer");
    voxel::compression_as::decompress_to_brick_tree(buffer, tree, object.view<BrickTree>());
    data.submit(std::move(buffer));
    side.get_mut<chunk::ChunkMap>()->load_chunk(position, object, false);
    side.run();
    return object;
  }
  BrickTree read_tree(const kestrine::Object& object) {
    kestrine::CommandBuffer buffer("Test read back command buffer");
    auto mapping = buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(object.view<BrickTree>()));
    data.submit(std::move(buffer));
    BrickTree copy;
    {
      auto tree = data.wait_mapping(mapping);
      copy = *tree;
    }
    return copy;
  }

  // A provoking player at voxel `voxel` (its fixed-point transform 256 times that).
  ecs::Entity spawn_player(const glm::ivec3& voxel) {
    return side.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Provoker{},
                                                                      game::world::Transform{voxel * 256});
  }
  // Whether every snapshot the loader waits for (of answers and of rebuilds) is ready.
  bool snapshots_ready() {
    const RegionLoader& l = loader();
    for (const auto& answer : l.pending_answers)
      for (const auto& region : answer.regions)
        if (region.snapshot != nullptr && !region.snapshot->ready()) return false;
    for (const auto& [k, rebuild] : l.rebuilds_in_flight)
      if (!rebuild.snapshot->ready()) return false;
    return true;
  }
  std::string snapshots_seen() {
    const RegionLoader& l = loader();
    std::size_t answers = 0, rebuilds = 0;
    for (const auto& answer : l.pending_answers)
      for (const auto& region : answer.regions)
        answers += region.snapshot != nullptr && !region.snapshot->ready() ? 1 : 0;
    for (const auto& [k, rebuild] : l.rebuilds_in_flight) rebuilds += rebuild.snapshot->ready() ? 0 : 1;
    return fmt::format("{} snapshots of {} waiting answers and {} of {} rebuilds not ready", answers,
                       l.pending_answers.size(), rebuilds, l.rebuilds_in_flight.size());
  }
  // Waits (bounded) for the workers to make every snapshot ready, then runs the tick's send step, which raises the
  // answers that waited for them.
  void settle() {
    EXPECT_TRUE(wait_until(worker_wait_deadline(), [&] { return snapshots_ready(); }, [&] { return snapshots_seen(); }))
        << "waiting for the loader's snapshots";
    side.flush(server_network::SendUpdates{});
  }
  // Sends one request and returns what was answered (keys in order); an answer that waits for the workers is
  // waited for.
  std::vector<RegionKey> request(ecs::Entity player, std::uint8_t level, const std::vector<glm::ivec3>& cells) {
    chunk::RegionSet set;
    for (const glm::ivec3& cell : cells) set.masks.set_chunk(cell, true);
    const std::size_t before = recorder().loaded.size();
    side.flush(RegionRequest{player, std::move(set), level});
    if (recorder().loaded.size() == before && loader().answer_waits(player)) settle();
    std::vector<RegionKey> keys;
    if (recorder().loaded.size() != before + 1 || recorder().loaded.back().player != player) return keys;
    for (const auto& [k, tree] : recorder().loaded.back().regions) keys.push_back(k);
    return keys;
  }
  // Moves the clock just past the next tick's instant and lets the timer tick.
  void next_tick() {
    {
      auto timer = side.get<timing::TickTimer>();
      clock->set(timer->last() + timer->interval() + timing::Duration::from_nanos(1));
    }
    side.flush(timing::UpdateTimers{});
  }

  // Holds both workers, each with a command of its own, until released: nothing submitted meanwhile runs unless the
  // test's own thread runs it. A hold that outlasts twice kWorkerWait (longer than any wait of the test meanwhile) lets
  // its worker go, so a failed test cannot hang, and its release then fails.
  class WorkerHold {
   public:
    struct Flags {
      std::atomic<bool> go{false};
      std::atomic<int> started{0}, gave_up{0};
    };
    void release() {
      EXPECT_EQ(flags_->gave_up.load(), 0) << "a held worker gave up before the hold was released";
      flags_->go = true;
    }
    ~WorkerHold() { flags_->go = true; }
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  };
  std::unique_ptr<WorkerHold> hold_workers() {
    auto hold = std::make_unique<WorkerHold>();
    kestrine::CommandBuffer buffer("Test hold command buffer");
    for (int i = 0; i < 2; ++i) {
      const kestrine::Object object = data.allocate<BrickTree>(glm::uvec3(256), std::string("Test hold"));
      buffer.record("Hold a worker", {kestrine::ViewDescriptor<BrickTree>::read(object.view<BrickTree>())},
                    [flags = hold->flags_](kestrine::CommandContext) {
                      flags->started.fetch_add(1);
                      const auto give_up = std::chrono::steady_clock::now() + 2 * kWorkerWait;
                      while (!flags->go.load() && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      if (!flags->go.load()) flags->gave_up.fetch_add(1);
                    });
    }
    data.submit(std::move(buffer));
    EXPECT_TRUE(wait_until(
        worker_wait_deadline(), [&] { return hold->flags_->started.load() == 2; },
        [&] { return fmt::format("{} of the 2 workers held", hold->flags_->started.load()); }));
    return hold;
  }

  Recorder& recorder() { return *side.get_mut<Recorder>(); }
  RegionLoader& loader() { return *side.get_mut<RegionLoader>(); }
  generation_manager::GenerationQueue& queue() { return *side.get_mut<generation_manager::GenerationQueue>(); }

  // Dropped in reverse: the systems (holding objects) first, then the workers, then the Kestrine context.
  std::shared_ptr<velk::TestBackend::Disk> disk = std::make_shared<velk::TestBackend::Disk>();
  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
};

}  // namespace region_loader::testing_support
