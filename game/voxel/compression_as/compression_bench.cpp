// Compressing and decompressing a typical terrain chunk, next to plain one-shot zstd over the same node bytes, and
// writing and reading its stored form.
// Rates are in MB of node data (264-byte records) per second; chunks/s counts whole 64-cell chunks.
#include <cstring>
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
