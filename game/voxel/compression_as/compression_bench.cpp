// Compressing and decompressing a typical terrain chunk, next to plain one-shot zstd over the same node bytes,
// applying a long run of partial updates to one chunk, and writing and reading its stored form.
// Rates are in MB of node data (264-byte records) per second; chunks/s counts whole 64-cell chunks.
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "game/voxel/compression_as/compress.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/compression_as/message_pack.h"
#include "game/voxel/testing/trees.h"

namespace voxel::compression_as {
namespace {

struct RawSink final : NodeSink {
  std::vector<std::uint8_t> bytes;
  void append(const brick::BrickNode& node) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&node);
    bytes.insert(bytes.end(), p, p + NODE_BYTES);
    ++count;
  }
};

struct Chunk {
  brick::BrickTree tree = testkit::terrain_chunk();
  CompressedBrickTree compressed = compress_tree(tree, {256, 256, 256}, 0);
  std::vector<std::vector<std::uint8_t>> raw_cells;  // each carried cell's node stream, uncompressed
  std::size_t node_bytes = 0;
  std::size_t compressed_bytes = 0;

  Chunk() {
    for (unsigned i = 0; i < CELL_COUNT; ++i) {
      if (!tree.node(0).has_child(i)) continue;
      RawSink sink;
      write_compressed(tree, tree.child_cursor(brick::ROOT_CURSOR, i), sink);
      node_bytes += sink.bytes.size();
      raw_cells.push_back(std::move(sink.bytes));
      compressed_bytes += std::get<Sparse>(compressed.inner().contents[i]).bytes().size();
    }
  }
};

const Chunk& chunk() {
  static const Chunk instance;
  return instance;
}

void report(benchmark::State& state, std::size_t compressed_bytes) {
  const Chunk& c = chunk();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.node_bytes));
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["ratio"] = static_cast<double>(c.node_bytes) / static_cast<double>(compressed_bytes);
  state.counters["node_KB"] = static_cast<double>(c.node_bytes) / 1024.0;
}

void BM_CompressChunk(benchmark::State& state) {
  const Chunk& c = chunk();
  for (auto _ : state) benchmark::DoNotOptimize(compress_tree(c.tree, {256, 256, 256}, 0));
  report(state, c.compressed_bytes);
}
BENCHMARK(BM_CompressChunk)->Unit(benchmark::kMillisecond);

void BM_DecompressChunk(benchmark::State& state) {
  const Chunk& c = chunk();
  for (auto _ : state) {
    brick::BrickTree tree;
    if (!decompress_into(tree, c.compressed)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(tree);
  }
  report(state, c.compressed_bytes);
}
BENCHMARK(BM_DecompressChunk)->Unit(benchmark::kMillisecond);

// A chunk kept up to date as a client keeps the chunks around a busy edit: each update carries the root cells a
// brush's box (34 voxels a side) meets near the surface, each cell's new content taken from another terrain chunk
// than the one it holds. Timed per update; after the last update the tree's nodes, array capacity and bytes
// (capacity x 264), beside those of a fresh decode of what it then holds, and what fitting the tree once its updates
// stop leaves and takes (as the client does on its workers, off the updates' path).
struct UpdateSources {
  std::vector<CompressedBrickTree> chunks;
  UpdateSources() {
    chunks.push_back(chunk().compressed);
    for (const int offset : {1, 2, 3}) {
      const brick::BrickTree tree = testkit::tree_from([offset](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return testkit::terrain_voxel(offset * 256 + static_cast<int>(x), static_cast<int>(y),
                                      offset * 256 + static_cast<int>(z));
      });
      chunks.push_back(compress_tree(tree, {256, 256, 256}, 0));
    }
  }
};

const UpdateSources& update_sources() {
  static const UpdateSources instance;
  return instance;
}

void BM_ApplyChunkUpdates(benchmark::State& state) {
  const UpdateSources& sources = update_sources();
  const auto count = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  std::array<std::size_t, CELL_COUNT> from{};
  std::vector<CompressedBrickTree> updates;
  std::size_t carried = 0;
  for (std::size_t u = 0; u < count; ++u) {
    const int x = static_cast<int>(rng() % 222), y = 100 + static_cast<int>(rng() % 60),
              z = static_cast<int>(rng() % 222);
    CompressedBrickTree delta = sources.chunks[0];
    CompressedBrickTreeInner& inner = delta.make_mut();
    inner.mask = 0;
    for (int cz = z / 64; cz <= (z + 33) / 64; ++cz)
      for (int cy = y / 64; cy <= (y + 33) / 64; ++cy)
        for (int cx = x / 64; cx <= (x + 33) / 64; ++cx) {
          const unsigned i = brick::cell_index(static_cast<unsigned>(cx), static_cast<unsigned>(cy),
                                               static_cast<unsigned>(cz));
          from[i] = (from[i] + 1 + rng() % (sources.chunks.size() - 1)) % sources.chunks.size();
          inner.contents[i] = sources.chunks[from[i]].inner().contents[i];
          inner.mask |= std::uint64_t{1} << i;
          if (const auto* sparse = std::get_if<Sparse>(&inner.contents[i])) carried += sparse->nodes;
        }
    updates.push_back(std::move(delta));
  }
  brick::BrickTree tree;
  if (!decompress_into(tree, sources.chunks[0])) state.SkipWithError("refused");
  std::size_t u = 0;
  for (auto _ : state) {
    if (!decompress_into(tree, updates[u++ % count])) state.SkipWithError("refused");
  }
  brick::BrickTree fresh;
  if (!decompress_into(fresh, compress_tree(tree, {256, 256, 256}, 0))) state.SkipWithError("refused");
  constexpr double kMiB = 1 << 20;
  state.counters["nodes"] = static_cast<double>(tree.node_count());
  state.counters["capacity"] = static_cast<double>(tree.capacity());
  state.counters["MiB"] = static_cast<double>(tree.capacity() * sizeof(brick::BrickNode)) / kMiB;
  state.counters["fresh_nodes"] = static_cast<double>(fresh.node_count());
  state.counters["fresh_MiB"] = static_cast<double>(fresh.capacity() * sizeof(brick::BrickNode)) / kMiB;
  state.counters["nodes/update"] = static_cast<double>(carried) / static_cast<double>(count);
  const auto fit_start = std::chrono::steady_clock::now();
  tree.fit_nodes();
  state.counters["fit_us"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - fit_start).count();
  state.counters["fitted_MiB"] = static_cast<double>(tree.capacity() * sizeof(brick::BrickNode)) / kMiB;
}
BENCHMARK(BM_ApplyChunkUpdates)->ArgName("updates")->Arg(100)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyChunkUpdates)->ArgName("updates")->Arg(1000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Plain zstd: one-shot, default level, standard frames, the same per-cell node bytes already laid out.
void BM_PlainZstdCompress(benchmark::State& state) {
  const Chunk& c = chunk();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<std::uint8_t> out(ZSTD_compressBound(1'100'000));
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& cell : c.raw_cells) {
      total += ZSTD_compressCCtx(cctx, out.data(), out.size(), cell.data(), cell.size(), ZSTD_CLEVEL_DEFAULT);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(cctx);
  report(state, total);
}
BENCHMARK(BM_PlainZstdCompress)->Unit(benchmark::kMillisecond);

void BM_PlainZstdDecompress(benchmark::State& state) {
  const Chunk& c = chunk();
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t total = 0;
  for (const auto& cell : c.raw_cells) {
    std::vector<std::uint8_t> frame(ZSTD_compressBound(cell.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), cell.data(), cell.size(), ZSTD_CLEVEL_DEFAULT));
    total += frame.size();
    frames.push_back(std::move(frame));
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> out(1'100'000);
  for (auto _ : state) {
    for (const auto& frame : frames) {
      benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()));
    }
  }
  ZSTD_freeDCtx(dctx);
  report(state, total);
}
BENCHMARK(BM_PlainZstdDecompress)->Unit(benchmark::kMillisecond);

// The stored form of the same chunk: rates are in MB of MessagePack bytes.
void BM_MessagePackWrite(benchmark::State& state) {
  const Chunk& c = chunk();
  std::size_t size = 0;
  for (auto _ : state) {
    const auto bytes = serialize(c.compressed);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MessagePackWrite)->Unit(benchmark::kMicrosecond);

void BM_MessagePackRead(benchmark::State& state) {
  const auto bytes = serialize(chunk().compressed);
  for (auto _ : state) {
    auto tree = deserialize(bytes);
    if (!tree) state.SkipWithError("refused");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MessagePackRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxel::compression_as
