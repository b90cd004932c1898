// The region provoker's per-provoker work (two moves and two subtractions of the radius-1000 offset maps), and one
// streamer tick that stores 15 modified chunks and loads 15 back from the store, beside the bare cost of the same
// store work: MessagePack encoding and inserts of the same 15 chunks, then gets and decoding.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/log.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/storage/records.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "tarnlock/lib.h"
#include "velk/page_store/in_memory_backend.h"

namespace region_loader {
namespace {

void BM_ProvokerMovesAndSubtractions(benchmark::State& state) {
  const auto [load, keep] = chunk::regions_in_radius(1000);
  chunk::ChunkMaskMap loaded = load.translated({3, 0, 0});
  int step = 0;
  for (auto _ : state) {
    const glm::ivec3 at(step % 7, step % 5, step % 3);
    chunk::ChunkMaskMap unprovoked = loaded;
    unprovoked.subtract(keep.translated(at));
    chunk::ChunkMaskMap wanted = load.translated(at);
    wanted.subtract(loaded);
    benchmark::DoNotOptimize(unprovoked);
    benchmark::DoNotOptimize(wanted);
    ++step;
  }
}
BENCHMARK(BM_ProvokerMovesAndSubtractions)->Unit(benchmark::kMicrosecond);

const voxel::compression_as::CompressedBrickTree& terrain() {
  static const auto tree = voxel::compression_as::compress_tree(voxel::testkit::terrain_chunk(), {256, 256, 256}, 0);
  return tree;
}

// One tick: 15 modified chunks leave (and are stored) while the provoker's 15 nearest come back from the store.
void BM_StreamerTickStoresAndLoadsFifteen(benchmark::State& state) {
  logging::set_filter(*logging::Filter::parse("error"));
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  pool.add_context(data);
  pool.start(2);
  framework::Context side;
  side.flush(framework::InstallSystem::of<hal::GpuDataContext>());
  side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
  side.flush(framework::InstallSystem::of<ChunkStreamer>());
  const ecs::Entity provoker = side.get_mut<game::world::EntityWorld>()->world_mut().spawn(
      game::world::Provoker{}, game::world::Transform{});
  // Every chunk the provoker will ask for is in the store.
  {
    auto write = tarnlock::Tarnlock::begin_write(side.get<storage::DatabaseHandle>()->database).value();
    const auto [load, keep] = chunk::regions_in_radius(1000);
    for (int far = 0; far < 2; ++far)
      load.translated({far * 100, 0, 0}).for_each_cell([&](const glm::ivec3& c) {
        (void)write.insert<storage::SavedChunk>(storage::chunk_key(c), terrain());
      });
    (void)std::move(write).commit();
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Move the provoker: what it had loaded becomes unprovoked, marked modified so that 15 of them are stored.
    {
      auto chunks = side.get_mut<chunk::ChunkMap>();
      std::vector<glm::ivec3> positions;
      for (const auto& [key, chunk] : chunks->chunks()) positions.emplace_back(key[0], key[1], key[2]);
      for (const glm::ivec3& position : positions) chunks->find(position)->modified = true;
    }
    side.get_mut<game::world::EntityWorld>()->world_mut().get<game::world::Transform>(provoker)->position =
        glm::ivec3((round % 2) * 100 * 65536, 0, 0);
    ++round;
    state.ResumeTiming();
    side.flush(timing::Tick{});
  }
}
BENCHMARK(BM_StreamerTickStoresAndLoadsFifteen)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareEncodeInsertGetDecodeOfFifteen(benchmark::State& state) {
  auto database = velk::Database::open(std::make_unique<velk::InMemoryBackend>()).value();
  for (auto _ : state) {
    {
      auto write = tarnlock::Tarnlock::begin_write(database).value();
      for (int i = 0; i < 15; ++i) (void)write.insert<storage::SavedChunk>(storage::chunk_key({i, 0, 0}), terrain());
      (void)std::move(write).commit();
    }
    auto read = tarnlock::Tarnlock::begin_read(database);
    for (int i = 0; i < 15; ++i) benchmark::DoNotOptimize(read.get<storage::SavedChunk>(storage::chunk_key({i, 0, 0})));
  }
}
BENCHMARK(BM_BareEncodeInsertGetDecodeOfFifteen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace region_loader
