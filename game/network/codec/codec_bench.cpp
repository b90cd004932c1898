// Encode and decode throughput of a ChunksResponse holding 100 terrain chunks (each a rolling height field of stone,
// dirt and grass, compressed cell by cell as the server stores it). Bytes per second count the uncompressed payload.
// Also the server's side of the largest region request a peer can send in one frame: a level-8 set of every cell
// within 64 cells (35,937 full blocks), whose every cell's range is checked, beside a plain copy of the same map.

#include <benchmark/benchmark.h>

#include <cmath>

#include "game/network/codec/codec_test_support.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compress.h"

namespace network::codec {
namespace {

namespace brick = voxel::brick;
namespace vc = voxel::compression_as;

constexpr std::uint32_t kStone = 0x0700'0888;
constexpr std::uint32_t kDirt = 0x0700'0346;
constexpr std::uint32_t kGrass = 0x0700'04A3;

struct Terrain {
  float phase;
  int height(int x, int z) const {
    return 128 + static_cast<int>(std::lround(24.0 * std::sin(x * 0.031 + phase) * std::cos(z * 0.027 - phase)));
  }
  std::uint32_t voxel(int x, int y, int z) const {
    const int h = height(x, z);
    if (y > h) return 0;
    if (y == h) return kGrass;
    return y > h - 4 ? kDirt : kStone;
  }
  // The lowest and highest surface over a square of `size` columns.
  std::pair<int, int> range(int x0, int z0, int size) const {
    int lo = 1 << 20, hi = -(1 << 20);
    for (int x = x0; x < x0 + size; ++x) {
      for (int z = z0; z < z0 + size; ++z) {
        lo = std::min(lo, height(x, z));
        hi = std::max(hi, height(x, z));
      }
    }
    return {lo, hi};
  }
};

// Fills the cells of node `cursor` (edge `edge` voxels per cell) at voxel origin (ox, oy, oz).
void fill(brick::BrickTree& tree, const Terrain& t, const brick::BrickCursor& cursor, int ox, int oy, int oz, int edge) {
  for (unsigned i = 0; i < 64; ++i) {
    const int x = ox + static_cast<int>(i & 3) * edge, y = oy + static_cast<int>((i >> 2) & 3) * edge,
              z = oz + static_cast<int>(i >> 4) * edge;
    const auto [lo, hi] = t.range(x, z, edge);
    if (y + edge - 1 < lo - 4) {
      tree.node(cursor.index).entries[i] = kStone;
    } else if (y > hi) {
      tree.node(cursor.index).entries[i] = 0;
    } else if (cursor.level == 0) {
      brick::BrickVoxels voxels{};
      for (unsigned v = 0; v < 64; ++v) {
        voxels[v] = t.voxel(x + static_cast<int>(v & 3), y + static_cast<int>((v >> 2) & 3), z + static_cast<int>(v >> 4));
      }
      tree.set_brick(cursor, i, voxels);
    } else {
      const brick::BrickCursor child = tree.split_cell(cursor, i);
      fill(tree, t, child, x, y, z, edge / 4);
    }
  }
}

network::chunk::on::ChunksResponse terrain_response(int chunks) {
  network::chunk::on::ChunksResponse response;
  for (int c = 0; c < chunks; ++c) {
    brick::BrickTree tree;
    const Terrain t{0.37f * static_cast<float>(c)};
    fill(tree, t, brick::ROOT_CURSOR, 256 * c, 0, 0, 64);
    response.updates.push_back({{c, 0, 0}, vc::compress_tree(tree, {256, 256, 256}, 0)});
  }
  return response;
}

const network::chunk::on::ChunksResponse& response() {
  static const auto r = terrain_response(100);
  return r;
}

void BM_EncodeChunksResponse(benchmark::State& state) {
  const auto& message = response();
  const std::size_t payload = testing::payload_of(message).size();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (!write_frame(message, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(payload * state.iterations()));
  state.counters["payload_MB"] = static_cast<double>(payload) / 1e6;
  state.counters["frame_MB"] = static_cast<double>(out.size()) / 1e6;
}
BENCHMARK(BM_EncodeChunksResponse)->Unit(benchmark::kMillisecond);

// The small frames a server writes to every player every tick (the world's date, a player's position), one at a
// time as the stream frames them.
void BM_EncodeSmallFrame(benchmark::State& state) {
  timing::world::on::SetTime time;
  entity::player::notify::UpdatePlayer update;
  update.transform.position = {512, 61440, 512};
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    const bool ok = state.range(0) == 0 ? write_frame(time, out).has_value() : write_frame(update, out).has_value();
    if (!ok) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeSmallFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What a server thread writes in one tick for 16 players: one chunk answer of `range(0)` bytes of already
// compressed cells (none for 0), then the world's date, a position and the flush marker for each player.
void BM_EncodeTickFrames(benchmark::State& state) {
  network::chunk::on::ChunksResponse answer;
  if (state.range(0) > 0) {
    std::vector<std::uint8_t> noise(static_cast<std::size_t>(state.range(0)));
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    vc::CompressedBrickTreeInner inner;
    inner.contents[0] = vc::Sparse{vc::make_shared_bytes(std::move(noise)), 1};
    inner.mask = 1;
    inner.extents = {64, 64, 64};
    answer.updates.push_back({{0, 0, 0}, vc::CompressedBrickTree(inner)});
  }
  timing::world::on::SetTime time;
  entity::player::notify::UpdatePlayer update;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (state.range(0) > 0 && !write_frame(answer, out)) state.SkipWithError("encode failed");
    for (int player = 0; player < 16; ++player) {
      if (!write_frame(time, out) || !write_frame(update, out) || !write_frame(network::on::ChannelFlushed{}, out))
        state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeTickFrames)->Arg(0)->Arg(16 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

void BM_DecodeChunksResponse(benchmark::State& state) {
  const auto& message = response();
  const std::size_t payload = testing::payload_of(message).size();
  std::vector<std::uint8_t> frame;
  (void)write_frame(message, frame);
  for (auto _ : state) {
    state.PauseTiming();
    ReceiveBuffer buffer;
    buffer.append(frame);
    FrameReader reader(DecodeLimits::client());
    state.ResumeTiming();
    auto r = reader.read_message(buffer);
    if (!r || !r->has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(payload * state.iterations()));
}
BENCHMARK(BM_DecodeChunksResponse)->Unit(benchmark::kMillisecond);

// The same payload without the frame's compression: what the encoding itself costs.
void BM_EncodePayloadOnly(benchmark::State& state) {
  const auto& message = response();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    VectorSink sink(out);
    PayloadEncoder encoder(sink);
    encode_payload(encoder, Message(message));
    encoder.flush();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
}
BENCHMARK(BM_EncodePayloadOnly)->Unit(benchmark::kMillisecond);

void BM_DecodePayloadOnly(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = testing::payload_of(response());
  for (auto _ : state) {
    SpanSource source(payload);
    PayloadDecoder decoder(source);
    Message m = decode_payload(decoder, kMessageIndex<network::chunk::on::ChunksResponse>);
    if (decoder.failed()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_DecodePayloadOnly)->Unit(benchmark::kMillisecond);

::chunk::RegionSet full_blocks_within(int reach) {
  ::chunk::RegionSet set;
  for (int x = -reach; x <= reach; x += 4)
    for (int y = -reach; y <= reach; y += 4)
      for (int z = -reach; z <= reach; z += 4) set.masks.insert_or_assign({x, y, z}, ~0ull);
  return set;
}

void BM_DecodeLargestRegionRequest(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = testing::payload_of(::chunk::on::RequestRegions{8, full_blocks_within(64)});
  for (auto _ : state) {
    SpanSource source(payload);
    PayloadDecoder decoder(source);
    Message m = decode_payload(decoder, kMessageIndex<::chunk::on::RequestRegions>);
    if (decoder.failed()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_DecodeLargestRegionRequest)->Unit(benchmark::kMillisecond);

void BM_CopyOfTheSameRegionSet(benchmark::State& state) {
  const ::chunk::RegionSet set = full_blocks_within(64);
  for (auto _ : state) {
    ::chunk::RegionSet copy;
    copy.masks.reserve(set.masks.size());
    for (const auto& [block, mask] : set.masks) copy.masks.insert_or_assign(block, mask);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfTheSameRegionSet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace network::codec
