// Chunk replication costs, each side with two Kestrine workers:
// - BM_AnswerRequest: one ChunksRequested for the 729 chunks around a player, answered and framed as the
//   ChunksResponse that goes on the wire; bytes/s count the chunk data in the response. BM_AnswerFarRequest: a
//   request of N full blocks all beyond the radius.
// - BM_BroadcastUnchanged / BM_BroadcastEdited: one SyncChunks pass over N reported chunks, unchanged (reading back
//   and comparing only) or each with one root cell rewritten (including the compressed mirror's upkeep).
// - BM_ClientLoad: a response of N terrain chunks received, decompressed into new chunks and loaded; beside it
//   BM_PlainZstd decompresses the same `Sparse` cells with the same zstd, nothing else.
// The server's chunks are random trees of 12 detailed root cells.

#include <benchmark/benchmark.h>

#include <variant>
#include <vector>

#include "game/network/chunk/chunk_sync_test_support.h"
#include "game/network/codec/frame.h"
#include "game/zstd_context/zstd_context.h"

namespace network::chunk {
namespace {

using voxel::compression_as::NODE_BYTES;
using voxel::compression_as::Sparse;

const std::vector<CompressedBrickTree>& chunks() {
  static const std::vector<CompressedBrickTree> values = [] {
    std::vector<CompressedBrickTree> out;
    for (std::uint32_t seed = 1; seed <= 64; ++seed) out.push_back(testkit::random_chunk(seed, 12));
    return out;
  }();
  return values;
}

void wait_for(testkit::Side& side, const kestrine::Object& object) {
  kestrine::CommandBuffer buffer("Bench wait");
  auto mapping = buffer.map_format(
      kestrine::ViewDescriptor<testkit::BrickTree>::read(object.view<testkit::BrickTree>()));
  side.data.submit(std::move(buffer));
  side.data.wait_mapping(mapping);
}

void BM_AnswerRequest(benchmark::State& state) {
  testkit::ServerSide server;
  ::chunk::RegionSet request;
  std::size_t i = 0;
  for (int z = -4; z <= 4; ++z)
    for (int y = -4; y <= 4; ++y)
      for (int x = -4; x <= 4; ++x) {
        server.load({x, y, z}, chunks()[i++ % chunks().size()]);
        request.masks.set_chunk({x, y, z}, true);
      }
  server.tick();
  const ecs::Entity player = server.spawn_player({100, 100, 100});
  std::vector<std::uint8_t> frame;
  std::uint64_t data_bytes = 0;
  for (auto _ : state) {
    server.context.flush(server_network::ChunksRequested{player, request}, server_network::SyncChunks{});
    auto& responses = server.recorder().responses;
    frame.clear();
    if (!codec::write_frame(responses.back().message, frame).has_value()) state.SkipWithError("framing failed");
    for (const ChunkUpdate& u : responses.back().message.updates) data_bytes += chunk_cost(u.tree) - 512;
    responses.clear();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(data_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_AnswerRequest)->Unit(benchmark::kMillisecond);

// A hostile request: N full blocks, none within the radius. The answer is empty and costs one step per block.
void BM_AnswerFarRequest(benchmark::State& state) {
  testkit::ServerSide server;
  ::chunk::RegionSet request;
  for (std::int32_t i = 0; i < state.range(0); ++i) request.masks.insert_or_assign({4 * i + 64, 4 * (i % 7), 0}, ~0ull);
  const ecs::Entity player = server.spawn_player({0, 0, 0});
  for (auto _ : state) {
    server.context.flush(server_network::ChunksRequested{player, request}, server_network::SyncChunks{});
    server.recorder().responses.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnswerFarRequest)->Arg(40'000)->Unit(benchmark::kMicrosecond);

void broadcast(benchmark::State& state, bool edited) {
  testkit::ServerSide server;
  const int n = static_cast<int>(state.range(0));
  for (int x = 0; x < n; ++x) server.load({x, 0, 0}, chunks()[static_cast<std::size_t>(x) % chunks().size()]);
  server.tick();
  std::uint32_t word = 1;
  for (auto _ : state) {
    for (int x = 0; x < n; ++x) {
      if (edited) {
        server.edit({x, 0, 0}, testkit::one_cell(static_cast<unsigned>(x) % 64, word));
      } else {
        server.context.flush(::chunk::on::ChunkChanged{{x, 0, 0}});
      }
    }
    ++word;
    server.tick();
    server.recorder().updated.clear();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_BroadcastUnchanged(benchmark::State& state) { broadcast(state, false); }
void BM_BroadcastEdited(benchmark::State& state) { broadcast(state, true); }
BENCHMARK(BM_BroadcastUnchanged)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BroadcastEdited)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

on::ChunksResponse response_of(int n) {
  on::ChunksResponse response;
  for (int z = -2; z <= 2; ++z)
    for (int y = -2; y <= 2; ++y)
      for (int x = -2; x <= 2; ++x)
        if (x * x + y * y + z * z <= 4 && static_cast<int>(response.updates.size()) < n)
          response.updates.push_back({{x, y, z}, testkit::terrain()});
  return response;
}

void BM_ClientLoad(benchmark::State& state) {
  testkit::ClientSide client;
  client.spawn_player({0, 0, 0});
  client.set_radius(512);  // 33 chunks
  client.frame();          // the receiver learns its player
  const on::ChunksResponse response = response_of(static_cast<int>(state.range(0)));
  std::uint64_t bytes = 0;
  for (const ChunkUpdate& u : response.updates) bytes += chunk_cost(u.tree) - 512;
  for (auto _ : state) {
    client.context.flush(response);
    for (const ChunkUpdate& u : response.updates)
      wait_for(client, client.context.get<::chunk::ChunkMap>()->find(u.position)->tree);
    state.PauseTiming();
    for (const ChunkUpdate& u : response.updates) client.context.get_mut<::chunk::ChunkMap>()->unload_chunk(u.position);
    client.context.run();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(response.updates.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ClientLoad)->Arg(33)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainZstd(benchmark::State& state) {
  const on::ChunksResponse response = response_of(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out(voxel::compression_as::MAX_CELL_NODES * NODE_BYTES);
  std::uint64_t bytes = 0;
  for (const ChunkUpdate& u : response.updates) bytes += chunk_cost(u.tree) - 512;
  for (auto _ : state) {
    auto context = zstd_context::decompression_context();
    for (const ChunkUpdate& u : response.updates) {
      for (const auto& cell : u.tree.inner().contents) {
        const auto* sparse = std::get_if<Sparse>(&cell);
        if (sparse == nullptr) continue;
        auto written = zstd_context::decompress_frame_into(context, sparse->bytes(),
                                                           std::span(out.data(), sparse->nodes * NODE_BYTES));
        benchmark::DoNotOptimize(written);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(response.updates.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlainZstd)->Arg(33)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace network::chunk
