// Hosted games started and stopped back to back, with players joining, while the client side runs its frames:
// the server threads and the client share only their channels, the host's resources and the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "game/client/host/local_game_host.h"
#include "game/server/server.h"

namespace client::host {
namespace {

TEST(HostedServerStress, StartStopCycles) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<LocalGameHost>());
  std::vector<std::thread> threads;
  context.get_mut<LocalGameHost>()->set_launcher([&threads](server::ServerStartParameters parameters) {
    threads.emplace_back(server::run_server, std::move(parameters));
  });
  // Generously bounded: an instrumented build on a busy machine stops a server in seconds.
  auto frames_until_idle = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60 * base::kTimeScale);
    while (context.get<LocalGameHost>()->is_running() && std::chrono::steady_clock::now() < end) {
      context.flush(framework::ReceiveFromPeers{}, framework::FlushPeers{});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !context.get<LocalGameHost>()->is_running();
  };

  constexpr int kCycles = 6;
  bool stopped = true;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const framework::PeerId admin = context.get_mut<LocalGameHost>()->start({}, std::nullopt).value();
    // A player joins as the menu would add the host's own, then the game runs a few frames before it stops.
    auto [player, player_server_end] = framework::create_channel_pair();
    context.flush(framework::SendToPeer{framework::Message::make(administration::notify::AddPlayer{
                                            framework::TakeOnce<administration::Channel>(std::move(player_server_end))}),
                                        {admin}},
                  framework::FlushPeers{});
    for (int frame = 0; frame < cycle * 5; ++frame) {
      context.flush(framework::ReceiveFromPeers{}, framework::FlushPeers{});
      while (true) {
        auto received = player->receive();
        if (!received || !*received) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Even cycles stop at once, odd ones after the player's channel was dropped.
    if (cycle % 2 == 1) player.reset();
    context.get_mut<LocalGameHost>()->request_stop();
    if (!frames_until_idle()) {
      ADD_FAILURE() << "the server of cycle " << cycle << " did not confirm its stop (host state "
                    << static_cast<int>(context.get<LocalGameHost>()->state()) << ")";
      stopped = false;
      break;
    }
  }
  // A server that never stopped would never end: it is left behind rather than waited for.
  for (std::thread& thread : threads) stopped ? thread.join() : thread.detach();
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kCycles));
}

}  // namespace
}  // namespace client::host
