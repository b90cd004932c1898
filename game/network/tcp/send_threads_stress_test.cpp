// One server context whose channels frame, compress and write out on three send threads, eight readers on threads
// of their own: broadcasts (framed once, by whichever send thread comes first, counted once against the bound over
// all peers) and messages to one peer, some of them large, reach every reader decodable and in the order they were
// sent, while two peers are dropped halfway with their flushes still in hand, the process asks for its free memory
// back all along (the send threads give back theirs as they go idle), and the context goes away (as a stopping
// server's does) right after its last flush, its last ticks' flushes not yet begun: they still arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/sanitizers.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/send_threads.h"
#include "game/network/tcp/tcp_test_support.h"
#include "game/timing/clock.h"

namespace network::tcp {
namespace {

using ::chunk::on::SetProvokingRadius;
using entity::player::notify::UpdatePlayer;
using network::chunk::on::ChunksUpdated;
using network::on::ChannelFlushed;

constexpr int kPeers = 8;
constexpr int kTicks = 240;
constexpr int kSendThreads = 3;
constexpr int kDropped = 2;  // the first peers, released halfway
const auto kDeadline = std::chrono::seconds(60 * base::kTimeScale);

constexpr int kMarker = -1;
int radius_value(int tick) { return 100000 + tick; }
int update_value(int peer, int tick) { return 200000 + peer * 1000 + tick; }
int bulky_seed(int peer, int tick) { return peer < 0 ? tick + 1 : 500000 + peer * 1000 + tick; }
std::size_t bulky_size(int seed) { return 16384 + static_cast<std::size_t>(seed % 97) * 1031; }

// What a reader decodes, one number per message: a marker, a radius, an update's x, a bulky update's seed checked
// against its size.
int value_of(const framework::Message& message) {
  if (message.is<ChannelFlushed>()) return kMarker;
  if (auto radius = message.get<SetProvokingRadius>()) return static_cast<int>(radius->radius);
  if (auto update = message.get<UpdatePlayer>()) return update->transform.position.x;
  if (auto chunks = message.get<ChunksUpdated>()) {
    const auto& update = chunks->updates.at(0);
    const int seed = update.position.x;
    const auto& cell = std::get<voxel::compression_as::Sparse>(update.tree.inner().contents[0]);
    return cell.bytes().size() == bulky_size(seed) ? seed : -2;
  }
  return -3;
}

TEST(SendThreadsStress, BroadcastsAndOwnMessagesReachEveryReaderInOrder) {
  auto owned_context = std::make_unique<framework::Context>();
  framework::Context& context = *owned_context;
  context.flush(framework::InstallSystem::of<framework::PeerPool>());
  // Counted at every flush while the send threads write.
  context.get<framework::PeerPool>()->set_unsent_bound(std::size_t{1} << 30);
  auto threads = std::make_shared<SendThreads>(kSendThreads);
  auto clock = std::make_shared<timing::ManualClock>();  // a starved thread is no stalled peer
  // What the peers are sent last is finished within the stall time-out of the context's end, in real time.
  const timing::Duration finish_within = timing::Duration::from_secs(60 * base::kTimeScale);

  std::vector<framework::PeerHandle> peers;
  std::vector<framework::PeerId> ids;
  std::vector<Socket> sockets;
  for (int p = 0; p < kPeers; ++p) {
    testing::Connection c = testing::connect_pair();
    sockets.push_back(std::move(c.client));
    peers.push_back(context.get<framework::PeerPool>()->add_peer(std::make_unique<ServerChannel>(
        testing::stream_over(std::move(c.server), codec::DecodeLimits::server()), clock, kConnectionTimeout,
        finish_within, threads)));
    ids.push_back(peers.back().id());
  }

  // What each peer is sent, in order.
  std::vector<std::vector<int>> expected(kPeers);
  std::vector<std::vector<int>> got(kPeers);
  std::vector<std::string> errors(kPeers);
  std::vector<std::thread> readers;
  for (int p = 0; p < kPeers; ++p) {
    readers.emplace_back([&, p] {
      auto stream = testing::stream_over(std::move(sockets[p]), codec::DecodeLimits::unbounded());
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      int markers = 0;
      while (markers < kTicks && std::chrono::steady_clock::now() < deadline) {
        auto received = stream->receive();
        if (!received) {
          errors[p] = received.error().text;
          break;
        }
        if (!received->has_value()) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        const int value = value_of((*received)->message);
        markers += value == kMarker ? 1 : 0;
        got[p].push_back(value);
      }
    });
  }

  std::atomic<bool> stop_asking{false};
  std::thread asker([&] {
    while (!stop_asking) {
      base::give_back_free_memory();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The last ticks' flushes wait behind jobs that hold every send thread until the context is gone.
  std::promise<void> let_go;
  const std::shared_future<void> held = let_go.get_future().share();
  for (int t = 0; t < kTicks; ++t) {
    if (t == kTicks - 3) {
      for (int i = 0; i < kSendThreads; ++i) threads->post([held] { held.wait(); });
    }
    if (t == kTicks / 2) {
      for (int p = 0; p < kDropped; ++p) peers[p].release();
    }
    const int first = t >= kTicks / 2 ? kDropped : 0;
    std::vector<framework::PeerId> live(ids.begin() + first, ids.end());
    context.flush(framework::SendToPeer{framework::Message::make(SetProvokingRadius{
                                            static_cast<std::uint32_t>(radius_value(t))}),
                                        live});
    for (int p = first; p < kPeers; ++p) expected[p].push_back(radius_value(t));
    for (int p = first; p < kPeers; ++p) {
      context.flush(framework::SendToPeer{framework::Message::make(testing::update(update_value(p, t))), {ids[p]}});
      expected[p].push_back(update_value(p, t));
      if ((t + p) % 13 == 0) {
        const int seed = bulky_seed(p, t);
        context.flush(framework::SendToPeer{
            framework::Message::make(testing::bulky(bulky_size(seed), static_cast<std::uint32_t>(seed))), {ids[p]}});
        expected[p].push_back(seed);
      }
    }
    if (t % 8 == 0) {
      const int seed = bulky_seed(-1, t);
      context.flush(framework::SendToPeer{
          framework::Message::make(testing::bulky(bulky_size(seed), static_cast<std::uint32_t>(seed))), live});
      for (int p = first; p < kPeers; ++p) expected[p].push_back(seed);
    }
    context.flush(framework::FlushPeers{});
    for (int p = first; p < kPeers; ++p) expected[p].push_back(kMarker);
    if (t % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The dropped peers' sockets close once their channels' last flushes are done with; the others read to the end,
  // though the context is gone: the send threads finish what it had flushed before they end.
  owned_context.reset();
  let_go.set_value();
  threads.reset();
  for (auto& reader : readers) reader.join();
  stop_asking = true;
  asker.join();

  for (int p = 0; p < kPeers; ++p) {
    SCOPED_TRACE(p);
    if (p < kDropped) {
      // What arrived is the start of what was sent, up to wherever the drop cut it.
      ASSERT_LE(got[p].size(), expected[p].size());
      EXPECT_TRUE(std::equal(got[p].begin(), got[p].end(), expected[p].begin()));
    } else {
      EXPECT_EQ(got[p], expected[p]);
      EXPECT_EQ(errors[p], "");
    }
  }
}

}  // namespace
}  // namespace network::tcp
