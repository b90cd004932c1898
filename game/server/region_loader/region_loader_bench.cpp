// The region provoker's per-provoker work (two moves and two subtractions of the radius-1000 offset maps), and one
// streamer tick that stores 15 modified chunks and loads 15 back from the store, beside the bare cost of the same
// store work: MessagePack encoding and inserts of the same 15 chunks, then gets and decoding.
//
// A player leaving 257 edited chunks at once: the longest tick while the streamer stores them all.
//
// The store judged full: players travelling outward leave edited chunks behind, and now and then edit one stored
// before again, which is stored anew at another size; the streamer stores them until its bound (the server's 2 GiB)
// refuses edits. At the first tick each rule would judge the store full, the store's length, its pages in use and its
// resident bytes: by its length (the rule before) and by its pages in use (the streamer's rule).
//
// The region loader: a request for eight level-9 regions answered from the cache and from the store (bytes
// answered per second), and one dirty level-10 region rebuilt from eight changed level-9 children and stored clean,
// beside a plain downscale of the same eight children into an empty tree.
//
// The walk over a request's cells: a client's largest window (15 x 15 x 15 level-8 cells) and the largest set one
// frame from a peer can carry (every level-8 cell within 64 cells, 2.3 million), beside a plain walk over the same
// set's bits that only counts them.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "base/log.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/region_loader/region_loader.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/downscale/downscale.h"
#include "game/server/storage/records.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/testing/trees.h"
#include "game/world/components.h"
#include "tarnlock/lib.h"
#include "velk/page_store/in_memory_backend.h"

namespace region_loader {
namespace {

chunk::ChunkMaskMap cells_within(int reach) {
  chunk::ChunkMaskMap set;
  for (int x = -reach; x <= reach; ++x)
    for (int y = -reach; y <= reach; ++y)
      for (int z = -reach; z <= reach; ++z) set.set_chunk({x, y, z}, true);
  return set;
}

// Argument: the reach of the set in cells (7: a client's window; 64: the most one frame carries).
void BM_RequestedCells(benchmark::State& state) {
  const chunk::ChunkMaskMap set = cells_within(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(requested_cells(set, 8, {0, 0, 0}));
  state.SetItemsProcessed(static_cast<std::int64_t>(set.cell_count() * state.iterations()));
}
BENCHMARK(BM_RequestedCells)->Arg(7)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_PlainBitWalk(benchmark::State& state) {
  const chunk::ChunkMaskMap set = cells_within(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t bits = 0;
    for (const auto& [key, mask] : set) bits += static_cast<std::size_t>(__builtin_popcountll(mask));
    benchmark::DoNotOptimize(bits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(set.cell_count() * state.iterations()));
}
BENCHMARK(BM_PlainBitWalk)->Arg(7)->Arg(64)->Unit(benchmark::kMillisecond);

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

// A server-side context with the chunk streamer, its Kestrine commands run on `workers` workers. Dropped in reverse:
// the systems first, then the workers, then the Kestrine context.
struct StreamerSide {
  explicit StreamerSide(std::size_t workers) {
    logging::set_filter(*logging::Filter::parse("error"));
    pool.add_context(data);
    pool.start(workers);
    side.flush(framework::InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
    side.flush(framework::InstallSystem::of<ChunkStreamer>());
  }
  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
};

// One tick: 15 modified chunks leave (and are stored) while the provoker's 15 nearest come back from the store.
void BM_StreamerTickStoresAndLoadsFifteen(benchmark::State& state) {
  StreamerSide bench(2);
  framework::Context& side = bench.side;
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

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// A player leaves 257 chunks it edited (every cell rewritten, so each chunk's compressed form must be rebuilt before it
// can be stored): the streamer stores them all while the server keeps ticking. Reported: the longest tick (wall time
// and the thread's own processor time), the ticks and the seconds until every chunk is in the store, and the brick
// trees' bytes held meanwhile (their node arrays' capacity, at the end of each tick): the most and the mean over the
// ticks. Ticks are 25 ms apart, as the server's.
void BM_StreamerStoresTheChunksAPlayerLeft(benchmark::State& state) {
  StreamerSide bench(kestrine::WorkerPool::worker_count());
  framework::Context& side = bench.side;
  kestrine::Context& data = bench.data;
  double longest_ms = 0.0, longest_cpu_ms = 0.0, seconds = 0.0, most_tree_bytes = 0.0, mean_tree_bytes = 0.0;
  std::size_t ticks = 0;
  for (auto _ : state) {
    const auto [load, keep] = chunk::regions_in_radius(1000);
    {
      auto chunks = side.get_mut<chunk::ChunkMap>();
      kestrine::CommandBuffer buffer("Bench edited chunks");
      load.for_each_cell([&](const glm::ivec3& c) {
        kestrine::Object tree = side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256));
        voxel::compression_as::decompress_to_brick_tree(buffer, terrain(), tree.view<voxel::brick::BrickTree>());
        chunks->load_chunk(c, tree, true);
      });
      data.submit(std::move(buffer));
    }
    side.run();
    // Nobody provokes them any more: every one is unloaded on the next tick and waits to be stored.
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    ticks = 0;
    longest_ms = longest_cpu_ms = most_tree_bytes = 0.0;
    double tree_bytes_sum = 0.0;
    do {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(25);
      const auto tick_start = std::chrono::steady_clock::now();
      const double cpu_start = thread_cpu_ms();
      side.flush(timing::Tick{});
      longest_ms = std::max(
          longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tick_start).count());
      longest_cpu_ms = std::max(longest_cpu_ms, thread_cpu_ms() - cpu_start);
      const auto tree_bytes = static_cast<double>(voxel::brick::NodeArray::capacity_bytes_of_all());
      most_tree_bytes = std::max(most_tree_bytes, tree_bytes);
      tree_bytes_sum += tree_bytes;
      ++ticks;
    } while (!side.get<ChunkStreamer>()->unsaved_chunks().empty() && ticks < 4000);
    mean_tree_bytes = tree_bytes_sum / static_cast<double>(ticks);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["longest_tick_ms"] = longest_ms;
  state.counters["longest_tick_cpu_ms"] = longest_cpu_ms;  // the server thread's own time in it (no preemption)
  state.counters["ticks"] = static_cast<double>(ticks);
  state.counters["seconds_to_store"] = seconds;
  state.counters["most_tree_MiB"] = most_tree_bytes / (1 << 20);
  state.counters["mean_tree_MiB"] = mean_tree_bytes / (1 << 20);
}
BENCHMARK(BM_StreamerStoresTheChunksAPlayerLeft)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Chunks of several sizes: the terrain chunk (about half a MiB in the store) and trees with a few to many detailed
// cells of noise.
std::vector<voxel::compression_as::CompressedBrickTree> chunk_palette() {
  std::vector<voxel::compression_as::CompressedBrickTree> palette{terrain()};
  for (const unsigned cells : {2u, 6u, 12u, 24u, 40u}) {
    palette.push_back(voxel::compression_as::compress_tree(voxel::testkit::random_tree(cells, cells), {256, 256, 256}, 0));
  }
  return palette;
}

// What the store took at a tick, and how many chunks had been stored by then.
struct StoreMoment {
  storage::StoreSize size;
  std::uint64_t chunks = 0;
  double seconds = 0.0;
};

void BM_StoreJudgedFullByLengthAndByPagesInUse(benchmark::State& state) {
  StreamerSide bench(kestrine::WorkerPool::worker_count());
  framework::Context& side = bench.side;
  kestrine::Context& data = bench.data;
  // Sizes are measured here, not ticks: every ready chunk is stored at once.
  side.get_mut<ChunkStreamer>()->set_store_time_budget(std::chrono::seconds(60));
  side.get_mut<ChunkStreamer>()->set_store_byte_budget(std::uint64_t{1} << 40);
  const std::vector<voxel::compression_as::CompressedBrickTree> palette = chunk_palette();
  std::vector<std::size_t> palette_bytes;  // each one's stored value
  for (const auto& tree : palette) palette_bytes.push_back(storage::SavedChunk::encode(tree).size());
  const std::uint64_t bound = side.get<server::ServerSettings>()->get().max_store_bytes;
  constexpr int kNewPerRound = 24;      // chunks left behind by players travelling outward
  constexpr int kAgainPerRound = 8;     // chunks stored before, edited again
  constexpr std::uint64_t kMostChunks = 200000;
  std::optional<StoreMoment> by_length, by_in_use;
  std::uint64_t chunks = 0, value_bytes = 0;
  for (auto _ : state) {
    std::mt19937 rng(1);
    std::vector<glm::ivec3> stored;
    std::vector<std::size_t> stored_as;  // which palette entry each stored position holds now
    const auto start = std::chrono::steady_clock::now();
    while (!by_in_use && chunks < kMostChunks) {
      {
        auto map = side.get_mut<chunk::ChunkMap>();
        kestrine::CommandBuffer buffer("Bench edited chunks");
        const auto leave = [&](const glm::ivec3& position, std::size_t as) {
          kestrine::Object tree = side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256));
          voxel::compression_as::decompress_to_brick_tree(buffer, palette[as], tree.view<voxel::brick::BrickTree>());
          map->load_chunk(position, tree, true);
          value_bytes += palette_bytes[as];
        };
        std::vector<bool> again(stored.size(), false);
        for (int i = 0; i < kAgainPerRound && !stored.empty(); ++i) {
          const std::size_t k = rng() % stored.size();
          if (again[k]) continue;
          again[k] = true;
          stored_as[k] = (stored_as[k] + 1 + rng() % (palette.size() - 1)) % palette.size();  // another size
          leave(stored[k], stored_as[k]);
        }
        for (int i = 0; i < kNewPerRound; ++i) {
          const auto n = static_cast<std::int32_t>(stored.size());
          stored.emplace_back(n % 256, 0, n / 256);
          stored_as.push_back(rng() % palette.size());
          leave(stored.back(), stored_as.back());
        }
        data.submit(std::move(buffer));
      }
      side.run();
      // Nobody provokes them: unloaded at the next tick, read, and stored at a later one.
      do {
        side.flush(timing::Tick{});
        const auto moment = [&] {
          return StoreMoment{side.get<storage::DatabaseHandle>()->size(), chunks,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
        };
        if (!by_length && side.get<storage::DatabaseHandle>()->length() > bound) by_length = moment();
        if (!by_in_use && side.get<chunk::TerrainManager>()->edits_paused()) by_in_use = moment();
        if (!side.get<ChunkStreamer>()->readings_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while (!side.get<ChunkStreamer>()->unsaved_chunks().empty());
      chunks += kNewPerRound + kAgainPerRound;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!by_length || !by_in_use) return state.SkipWithError("the store was not judged full under both rules");
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  state.counters["bound_MiB"] = mib(bound);
  state.counters["mean_chunk_KiB"] = static_cast<double>(value_bytes) / static_cast<double>(chunks) / 1024.0;
  for (const auto& [name, moment] : {std::pair{"by_length_", *by_length}, std::pair{"by_in_use_", *by_in_use}}) {
    state.counters[std::string(name) + "length_MiB"] = mib(moment.size.length);
    state.counters[std::string(name) + "in_use_MiB"] = mib(moment.size.in_use);
    state.counters[std::string(name) + "in_use_share"] =
        static_cast<double>(moment.size.in_use) / static_cast<double>(bound);  // of the bound
    state.counters[std::string(name) + "resident_MiB"] = mib(moment.size.resident);
    state.counters[std::string(name) + "chunks"] = static_cast<double>(moment.chunks);
    state.counters[std::string(name) + "seconds"] = moment.seconds;
  }
}
BENCHMARK(BM_StoreJudgedFullByLengthAndByPagesInUse)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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

// Sums the compressed bytes of every answered region.
struct AnsweredBytes {
  static constexpr auto handlers() {
    return framework::handlers(framework::on<PlayerRegionsLoaded>([](AnsweredBytes& self, const PlayerRegionsLoaded& e) {
      for (const auto& [key, tree] : e.regions) self.bytes += answered_cost(tree) - REGION_FIXED_COST;
      ++self.answers;
    }));
  }
  std::uint64_t bytes = 0;
  std::uint64_t answers = 0;
};

// A server-side context with the region loader, two workers and a player at the origin.
struct RegionBench {
  RegionBench() {
    logging::set_filter(*logging::Filter::parse("error"));
    pool.add_context(data);
    pool.start(2);
    side.flush(framework::InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<hal::GpuDataContext>()->set_context(data, voxel::compression_as::compression_as_provider(0));
    side.flush(framework::InstallSystem::of<RegionLoader>(), framework::InstallSystem::of<AnsweredBytes>());
    player = side.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Provoker{},
                                                                        game::world::Transform{});
  }
  const std::shared_ptr<velk::Database>& database() { return side.get<storage::DatabaseHandle>()->database; }

  kestrine::Context data = kestrine::Context::create();
  kestrine::WorkerPool pool;
  framework::Context side;
  ecs::Entity player;
};

// The 2 x 2 x 2 level-9 cells at the origin, the children of one level-10 region.
chunk::ChunkMaskMap level9_block() {
  chunk::ChunkMaskMap cells;
  for (int i = 0; i < 8; ++i) cells.set_chunk({i & 1, (i >> 1) & 1, i >> 2}, true);
  return cells;
}
chunk::RegionKey level9_key(int i) { return chunk::RegionKey{(i & 1) * 512, ((i >> 1) & 1) * 512, (i >> 2) * 512, 9, {}}; }

void BM_AnswerLevel9FromCache(benchmark::State& state) {
  RegionBench bench;
  for (int i = 0; i < 8; ++i) bench.side.get_mut<RegionLoader>()->region_cache.put(level9_key(i), terrain());
  const chunk::ChunkMaskMap cells = level9_block();
  for (auto _ : state) {
    // Each request stands for one tick's, asked again and so answered at the tick's send step.
    bench.side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
    bench.side.flush(RegionRequest{bench.player, chunk::RegionSet{cells}, 9}, server_network::SendUpdates{});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bench.side.get<AnsweredBytes>()->bytes));
}
BENCHMARK(BM_AnswerLevel9FromCache)->Unit(benchmark::kMicrosecond);

void BM_AnswerLevel9FromStore(benchmark::State& state) {
  RegionBench bench;
  {
    auto write = tarnlock::Tarnlock::begin_write(bench.database()).value();
    for (int i = 0; i < 8; ++i) (void)write.insert<storage::SavedRegion>(level9_key(i).to_bytes(), terrain());
    (void)std::move(write).commit();
  }
  const chunk::ChunkMaskMap cells = level9_block();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 8; ++i) bench.side.get_mut<RegionLoader>()->region_cache.remove(level9_key(i));
    bench.side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
    state.ResumeTiming();
    bench.side.flush(RegionRequest{bench.player, chunk::RegionSet{cells}, 9}, server_network::SendUpdates{});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bench.side.get<AnsweredBytes>()->bytes));
}
BENCHMARK(BM_AnswerLevel9FromStore)->Unit(benchmark::kMicrosecond);

// One request for a level-10 region whose eight level-9 children all changed (held compressed in the cache), from
// the request to its answer: the last state decompressed, eight children decompressed into scratch trees, one
// downscale and the compression on the workers while this thread only polls at each send step, then the store
// write.
void BM_RebuildDirtyLevel10(benchmark::State& state) {
  RegionBench bench;
  const chunk::RegionKey top{0, 0, 0, 10, {}};
  for (int i = 0; i < 8; ++i) bench.side.get_mut<RegionLoader>()->region_cache.put(level9_key(i), terrain());
  {
    auto write = tarnlock::Tarnlock::begin_write(bench.database()).value();
    (void)write.insert<storage::SavedRegion>(top.to_bytes(), terrain());
    (void)std::move(write).commit();
  }
  chunk::ChunkMaskMap cell;
  cell.set_chunk({0, 0, 0}, true);
  for (auto _ : state) {
    state.PauseTiming();
    // Each request stands for one tick's: the tick's rebuild budget would otherwise be spent after eight.
    bench.side.get_mut<RegionLoader>()->renew_tick_budgets(timing::Tick{});
    bench.side.get_mut<RegionLoader>()->region_cache.remove(top);
    {
      auto write = tarnlock::Tarnlock::begin_write(bench.database()).value();
      (void)write.insert<storage::SavedRegionDirtiness>(top.to_bytes(), 0xff);
      (void)std::move(write).commit();
    }
    const std::uint64_t answers = bench.side.get<AnsweredBytes>()->answers;
    state.ResumeTiming();
    bench.side.flush(RegionRequest{bench.player, chunk::RegionSet{cell}, 10});
    while (bench.side.get<AnsweredBytes>()->answers == answers) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      bench.side.flush(server_network::SendUpdates{});
    }
  }
}
BENCHMARK(BM_RebuildDirtyLevel10)->Unit(benchmark::kMillisecond)->Iterations(30);

// The same eight children downscaled into an empty tree on this thread, with nothing around it.
void BM_PlainDownscaleOfEightChildren(benchmark::State& state) {
  const voxel::brick::BrickTree child = voxel::testkit::terrain_chunk();
  std::array<const voxel::brick::BrickTree*, 8> sources;
  sources.fill(&child);
  for (auto _ : state) {
    voxel::brick::BrickTree destination;
    voxel::downscale::downscale_root(destination, sources);
    benchmark::DoNotOptimize(destination);
  }
}
BENCHMARK(BM_PlainDownscaleOfEightChildren)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace region_loader
