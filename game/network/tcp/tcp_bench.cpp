// Throughput over loopback: whole messages through the TCP stream (framing, compression, socket, reassembly,
// decoding) beside raw send/recv of the same bytes, for small player updates and 1 MiB frames; one server
// receive + flush pass over sixteen peers beside raw reads of the same bytes; and one broadcast to sixteen peers
// sent as one send to all of them beside one send per recipient; and one server receive pass over three peers
// flooding region requests, with the server's bounds beside its per-peer bounds alone. Items are frames; bytes are
// the framed bytes on the wire.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/listener.h"
#include "game/network/tcp/tcp_test_support.h"

namespace network::tcp {
namespace {

using namespace testing;

constexpr int kUpdatesPerBatch = 256;
constexpr int kPeers = 16;
constexpr int kUpdatesPerPeer = 16;

// Sends `messages` through `sender` and takes them out of `receiver`, flushing while the socket is full.
void pass(TcpMessageStream& sender, TcpMessageStream& receiver, const std::vector<framework::Message>& messages,
          benchmark::State& state) {
  for (const auto& m : messages) {
    if (!sender.send(m)) state.SkipWithError("send failed");
  }
  std::size_t got = 0;
  while (got < messages.size()) {
    if (!sender.flush()) {
      state.SkipWithError("flush failed");
      return;
    }
    auto r = receiver.receive();
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
    if (r->has_value()) ++got;
  }
}

// Sends all of `bytes` and reads them back on the other socket, the same way.
void raw_pass(const Socket& from, const Socket& to, const Bytes& bytes, std::vector<std::uint8_t>& scratch) {
  std::size_t sent = 0, received = 0;
  while (received < bytes.size()) {
    if (sent < bytes.size()) {
      const ssize_t n = ::send(from.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const ssize_t n = ::recv(to.fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) received += static_cast<std::size_t>(n);
  }
}

std::vector<framework::Message> updates(int count) {
  std::vector<framework::Message> out;
  for (int i = 0; i < count; ++i) out.push_back(framework::Message::make(update(i)));
  return out;
}

Bytes framed(const std::vector<framework::Message>& messages) {
  std::vector<std::uint8_t> out;
  for (const auto& m : messages) (void)codec::MessageRegistry::instance().serialize(m, out);
  return out;
}

void report(benchmark::State& state, std::size_t frames, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(frames) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_StreamUpdatePlayer(benchmark::State& state) {
  Connection c = connect_pair();
  auto sender = stream_over(std::move(c.client), codec::DecodeLimits::client());
  auto receiver = stream_over(std::move(c.server), codec::DecodeLimits::server());
  const auto messages = updates(kUpdatesPerBatch);
  for (auto _ : state) pass(*sender, *receiver, messages, state);
  report(state, messages.size(), framed(messages).size());
}
BENCHMARK(BM_StreamUpdatePlayer);

void BM_RawUpdatePlayerBytes(benchmark::State& state) {
  Connection c = connect_pair();
  const Bytes bytes = framed(updates(kUpdatesPerBatch));
  std::vector<std::uint8_t> scratch(kReceivePieceSize);
  for (auto _ : state) raw_pass(c.client, c.server, bytes, scratch);
  report(state, kUpdatesPerBatch, bytes.size());
}
BENCHMARK(BM_RawUpdatePlayerBytes);

void BM_StreamMegabyteFrames(benchmark::State& state) {
  Connection c = connect_pair();
  auto sender = stream_over(std::move(c.server), codec::DecodeLimits::server());
  auto receiver = stream_over(std::move(c.client), codec::DecodeLimits::client());
  const std::vector<framework::Message> messages{framework::Message::make(bulky(std::size_t{1} << 20))};
  for (auto _ : state) pass(*sender, *receiver, messages, state);
  report(state, 1, framed(messages).size());
}
BENCHMARK(BM_StreamMegabyteFrames)->Unit(benchmark::kMicrosecond);

void BM_RawMegabyteBytes(benchmark::State& state) {
  Connection c = connect_pair();
  const Bytes bytes = framed({framework::Message::make(bulky(std::size_t{1} << 20))});
  std::vector<std::uint8_t> scratch(kReceivePieceSize);
  for (auto _ : state) raw_pass(c.server, c.client, bytes, scratch);
  report(state, 1, bytes.size());
}
BENCHMARK(BM_RawMegabyteBytes)->Unit(benchmark::kMicrosecond);

// ---- a server pass over sixteen peers ----

class Count {
 public:
  static constexpr auto handlers() { return framework::handlers(&Count::on_update); }
  void on_update(const framework::FromPeer<entity::player::notify::UpdatePlayer>&) { ++updates; }
  std::size_t updates = 0;
};

// Each iteration: every client has sent 16 updates; the server takes them all in one receive pass, sends each
// peer one radius and flushes. The clients' reads of the answers are outside the timing.
void BM_ServerPassSixteenPeers(benchmark::State& state) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>(), framework::InstallSystem::of<Count>());
  context.get_mut<framework::PeerPool>()->set_limits({256, std::size_t{1} << 20});
  std::vector<Socket> clients;
  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  for (int i = 0; i < kPeers; ++i) {
    Connection c = connect_pair();
    clients.push_back(std::move(c.client));
    peers.push_back(context.get<framework::PeerPool>()->add_peer(create_server_channel(std::move(c.server)).value()));
    ids.push_back(peers.back().id());
  }
  const Bytes batch = framed(updates(kUpdatesPerPeer));
  const auto answer = framework::Message::make(::chunk::on::SetProvokingRadius{5});
  for (auto _ : state) {
    state.PauseTiming();
    for (const Socket& client : clients) write_all(client, batch);
    for (const Socket& client : clients) read_available(client, std::chrono::milliseconds(0));
    const std::size_t expected = context.get<Count>()->updates + kPeers * kUpdatesPerPeer;
    state.ResumeTiming();
    while (context.get<Count>()->updates < expected) context.flush(framework::ReceiveFromPeers{});
    context.flush(framework::SendToPeer{answer, ids}, framework::FlushPeers{});
  }
  report(state, kPeers * kUpdatesPerPeer, kPeers * batch.size());
}
BENCHMARK(BM_ServerPassSixteenPeers)->Unit(benchmark::kMicrosecond);

void BM_RawReadSixteenPeers(benchmark::State& state) {
  std::vector<Connection> connections;
  for (int i = 0; i < kPeers; ++i) connections.push_back(connect_pair());
  const Bytes batch = framed(updates(kUpdatesPerPeer));
  std::vector<std::uint8_t> scratch(kReceivePieceSize);
  for (auto _ : state) {
    state.PauseTiming();
    for (const Connection& c : connections) write_all(c.client, batch);
    state.ResumeTiming();
    for (const Connection& c : connections) {
      std::size_t got = 0;
      while (got < batch.size()) {
        const ssize_t n = ::recv(c.server.fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0) got += static_cast<std::size_t>(n);
      }
    }
  }
  report(state, kPeers * kUpdatesPerPeer, kPeers * batch.size());
}
BENCHMARK(BM_RawReadSixteenPeers)->Unit(benchmark::kMicrosecond);

// ---- a broadcast to sixteen peers ----

// Each iteration: one chunk update of range(1) incompressible bytes goes to sixteen peers and is flushed, either as
// one send to every recipient (range(0) = 1) or as one send per recipient (range(0) = 0). The clients' reads are
// outside the timing.
void BM_BroadcastSixteenPeers(benchmark::State& state) {
  const bool one_send = state.range(0) != 0;
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>());
  std::vector<Socket> clients;
  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  for (int i = 0; i < kPeers; ++i) {
    Connection c = connect_pair();
    clients.push_back(std::move(c.client));
    peers.push_back(context.get<framework::PeerPool>()->add_peer(create_server_channel(std::move(c.server)).value()));
    ids.push_back(peers.back().id());
  }
  const auto message = framework::Message::make(bulky(static_cast<std::size_t>(state.range(1))));
  for (auto _ : state) {
    if (one_send) {
      context.flush(framework::SendToPeer{message, ids});
    } else {
      for (const framework::PeerId& id : ids) context.flush(framework::SendToPeer{message, {id}});
    }
    context.flush(framework::FlushPeers{});
    state.PauseTiming();
    for (const Socket& client : clients) read_available(client, std::chrono::milliseconds(0));
    state.ResumeTiming();
  }
  if (context.get<framework::PeerPool>()->peer_count() != static_cast<std::size_t>(kPeers))
    state.SkipWithError("a peer was dropped");
  report(state, kPeers, kPeers * framed({message}).size());
}
BENCHMARK(BM_BroadcastSixteenPeers)
    ->ArgNames({"one_send", "bytes"})
    ->ArgsProduct({{0, 1}, {1 << 10, 64 << 10}})
    ->Unit(benchmark::kMicrosecond);

// ---- a receive pass over three flooding peers ----

class RegionCount {
 public:
  static constexpr auto handlers() { return framework::handlers(&RegionCount::on_request); }
  void on_request(const framework::FromPeer<::chunk::on::RequestRegions>&) { ++requests; }
  std::size_t requests = 0;
};

// Each iteration: three peers have each sent twelve region requests (about 1.3 MiB to decode apiece); the server
// takes one receive pass with its own bounds (range(0) = 1) or with only the per-peer bounds (range(0) = 0). What a
// pass leaves is taken outside the timing. Items are the requests one pass decodes.
void BM_ServerPassThreeFloodingPeers(benchmark::State& state) {
  constexpr int kFlooders = 3;
  constexpr int kRequests = 12;
  framework::PeerPoolLimits limits = kServerPassLimits;
  if (state.range(0) == 0) limits.bytes_per_pass_total = framework::PeerPoolLimits{}.bytes_per_pass_total;
  framework::Context context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>(), framework::InstallSystem::of<RegionCount>());
  std::vector<Socket> clients;
  std::vector<framework::PeerHandle> peers;
  for (int i = 0; i < kFlooders; ++i) {
    Connection c = connect_pair();
    clients.push_back(std::move(c.client));
    peers.push_back(context.get<framework::PeerPool>()->add_peer(create_server_channel(std::move(c.server)).value()));
  }
  ::chunk::RegionSet cells;
  for (int x = -24; x <= 24; x += 4)
    for (int y = -24; y <= 24; y += 4)
      for (int z = -24; z <= 24; z += 4) cells.masks.insert_or_assign({x, y, z}, ~0ull);
  Bytes flood;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes request = frame_of(::chunk::on::RequestRegions{8, cells});
    flood.insert(flood.end(), request.begin(), request.end());
  }
  const std::size_t sent = static_cast<std::size_t>(kFlooders * kRequests);
  std::size_t decoded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto& count = context.get_mut<RegionCount>()->requests;
    count = 0;
    for (const Socket& client : clients) write_all(client, flood);
    context.get_mut<framework::PeerPool>()->set_limits(limits);
    state.ResumeTiming();
    context.flush(framework::ReceiveFromPeers{});
    state.PauseTiming();
    decoded += context.get<RegionCount>()->requests;
    context.get_mut<framework::PeerPool>()->set_limits({});
    for (int pass = 0; pass < 10000 && context.get<RegionCount>()->requests < sent; ++pass)
      context.flush(framework::ReceiveFromPeers{});
    if (context.get<RegionCount>()->requests != sent) state.SkipWithError("the flood was not all taken");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
  state.counters["requests_per_pass"] = static_cast<double>(decoded) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerPassThreeFloodingPeers)->ArgName("pass_bound")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace network::tcp
