// One server tick (everything but its closing sleep) with 16 loopback TCP clients that report their position every
// 16 ms, beside the same server with no client. Reported: the median and 99th percentile of the tick, in µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/listener.h"
#include "game/network/tcp/message_stream.h"
#include "game/network/tcp/socket.h"
#include "game/server/server.h"

namespace server {
namespace {

void BM_ServerTick(benchmark::State& state) {
  logging::set_filter(*logging::Filter::parse("error"));
  const int client_count = static_cast<int>(state.range(0));
  framework::Context side;
  // The GPU context has to be set before Server is installed, because installing Server brings in
  // the systems that work with it.
  side.flush(framework::InstallSystem::of<ExitRequest>(), framework::InstallSystem::of<hal::GpuDataContext>());
  // As the server thread does: every object carries its compressed mirror, which the region loader reads.
  side.get_mut<hal::GpuDataContext>()->set_context(kestrine::Context::create(),
                                                   voxel::compression_as::compression_as_provider(0));
  side.flush(framework::InstallSystem::of<Server>(), framework::InstallSystem::of<network::tcp::TcpListenerConfig>());
  // A tick ends with AwaitNextTick, which calls the sleeper; an empty one keeps that wait out of
  // the measured time.
  side.get_mut<Server>()->set_sleeper([](timing::Duration) {});
  // The address must be set before the listener is installed on the next line.
  side.get_mut<network::tcp::TcpListenerConfig>()->get_mut().address = 0x7F000001;
  side.flush(framework::InstallSystem::of<network::tcp::TcpConnectionListener>());
  const std::uint16_t port = side.get<network::tcp::TcpConnectionListener>()->port().value();

  std::vector<std::unique_ptr<network::tcp::ClientChannel>> clients;
  for (int i = 0; i < client_count; ++i) {
    auto socket = network::tcp::connect(network::tcp::SocketAddress::loopback(port), std::chrono::seconds(5));
    if (!socket) {
      state.SkipWithError("could not connect");
      return;
    }
    clients.push_back(network::tcp::TcpMessageStream::connect_client(std::move(*socket)));
  }
  // Ticks run until every client has become a player, so joining is not part of the samples. With
  // no clients the loop ends at once.
  while (side.get<server_network::ServerNetwork>()->player_count() < static_cast<std::size_t>(client_count))
    side.flush(timing::Tick{});

  std::atomic<bool> stop{false};
  // From here until the join only this thread touches the clients.
  std::thread driver([&] {
    while (!stop.load()) {
      for (auto& client : clients) {
        (void)client->send(framework::Message::make(entity::player::notify::UpdatePlayer{}));
        (void)client->flush();
        // Reads until nothing is left or the receive fails, so the server's messages do not pile
        // up unread between rounds.
        for (;;) {
          auto received = client->receive();
          if (!received || !*received) break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });

  std::vector<double> ticks;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    side.flush(timing::Tick{});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ticks.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // Keeps ticks about 25 ms apart, as on a running server, outside the reported time. After a
    // longer tick the duration is negative and the sleep returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(25) - elapsed);
  }
  // Must come before the join, which otherwise never returns; the thread uses clients and stop by
  // reference, so it has to end before they do.
  stop = true;
  driver.join();
  std::sort(ticks.begin(), ticks.end());
  state.counters["p50_us"] = ticks[ticks.size() / 2];
  // With 200 samples the median is index 100 and the 99th percentile index 198, the second slowest
  // tick.
  state.counters["p99_us"] = ticks[std::min(ticks.size() - 1, ticks.size() * 99 / 100)];
}
BENCHMARK(BM_ServerTick)->Arg(0)->Arg(16)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace server
