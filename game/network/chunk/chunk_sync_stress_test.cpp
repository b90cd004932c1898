// The server and the client each on a thread of their own, with their own worker pools, joined by an in-process
// channel pair: recorded chunk values and their buffers are shared by reference count between the server's records,
// the messages in flight and the client's pending updates, while the workers compress and decompress them. The
// client's hold flag is written through a shared borrow every few frames, as the client link does. The edits come in
// bursts, each once the client has fitted the trees the last one updated, so fits run on the client's workers between
// and beside the updates.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "base/sanitizers.h"
#include "game/network/chunk/chunk_sync_test_support.h"
#include "game/network/tcp/channel.h"
#include "game/server/server_network/server_network.h"
#include "game/timing/clock.h"

namespace network::chunk {
namespace {

using Clock = std::chrono::steady_clock;
// Only a failing run waits this long: an instrumented build on a busy machine converges in tens of seconds.
constexpr auto kDeadline = std::chrono::seconds(60 * base::kTimeScale);

TEST(ChunkSyncStress, ServerAndClientOnTheirOwnThreadsConvergeWhileEditsAndHoldsGoOn) {
  auto [server_end, client_end] = framework::create_channel_pair();
  std::atomic<bool> client_done{false};
  std::atomic<int> edits{0};
  std::atomic<int> fits{0};  // times the client's updated trees were all fitted
  const auto deadline = Clock::now() + kDeadline;

  std::thread server_thread([&, stream = std::move(server_end)]() mutable {
    testkit::ServerSide server;
    server.context.flush(framework::InstallSystem::of<server_network::ServerNetwork>());
    server.context.get_mut<server::ServerSettings>()->get_mut().provoking_radius = 512;  // 33 chunks, all within 2
    server.context.run();
    // The channels' clocks stand still: a thread starved for seconds under the sanitizer is no silent peer.
    framework::PeerHandle peer =
        server.context.get<framework::PeerPool>()->add_peer(std::make_unique<tcp::ServerChannel>(
            std::move(stream), std::make_shared<timing::ManualClock>()));
    server.context.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(peer))});
    std::uint32_t seed = 1;
    for (int z = -3; z <= 3; ++z)
      for (int y = -3; y <= 3; ++y)
        for (int x = -3; x <= 3; ++x) server.load({x, y, z}, testkit::random_chunk(seed++, 2));
    server.tick();
    int bursts = 0;
    for (int round = 0; !client_done.load() && Clock::now() < deadline; ++round) {
      // Six edits, then none until the client has fitted what they updated.
      if (round % 18 == 0 && bursts > fits.load()) {
        --round;
      } else if (round % 3 == 0) {
        if (round % 18 == 15) ++bursts;
        const glm::ivec3 p((round / 3) % 3 - 1, 0, 0);
        server.edit(p, testkit::one_cell(static_cast<unsigned>(round) % 64, static_cast<std::uint32_t>(round)));
        edits.fetch_add(1);
      }
      server.context.flush(timing::Tick{}, framework::ReceiveFromPeers{}, server_network::SendUpdates{},
                           framework::FlushPeers{});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  bool converged = false;
  std::size_t changed = 0;
  std::thread client_thread([&, stream = std::move(client_end)]() mutable {
    testkit::ClientSide client;
    client.context.flush(framework::InstallSystem::of<testkit::StubLink>());
    client.context.get_mut<testkit::StubLink>()->server =
        client.context.get<framework::PeerPool>()->add_peer(std::make_unique<tcp::ClientChannel>(
            std::move(stream), std::make_shared<timing::ManualClock>()));
    client.spawn_player(entity::player::kSpawnPosition);
    int stable = 0;
    std::size_t unfitted = 0;
    for (int frame = 0; Clock::now() < deadline; ++frame) {
      client.hold(frame % 7 < 3);
      client.context.flush(framework::ReceiveFromPeers{});
      client.frame();
      client.context.flush(framework::FlushPeers{});
      if (std::exchange(unfitted, client.receiver().unfitted_chunks()) != 0 && unfitted == 0) fits.fetch_add(1);
      const ::chunk::ChunkMaskMap& loaded = client.context.get<::chunk::ChunkMap>()->loaded();
      ::chunk::ChunkMaskMap missing = client.receiver().request_offsets().translated({0, 0, 0});
      missing.subtract(loaded);
      const bool complete = !client.receiver().request_offsets().empty() && missing.empty();
      // Complete, and a good number of edits applied on top, in bursts fitted after.
      stable = complete && client.recorder().changed.size() >= 20 && fits.load() >= 3 ? stable + 1 : 0;
      if (stable >= 5) {
        converged = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    changed = client.recorder().changed.size();
    client_done.store(true);
  });

  client_thread.join();
  server_thread.join();
  EXPECT_TRUE(converged) << "edits " << edits.load() << ", applied " << changed << ", fitted " << fits.load() << " times";
}

}  // namespace
}  // namespace network::chunk
