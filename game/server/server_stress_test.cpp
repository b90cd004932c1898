// Several hosted servers at once, each on its own thread, with players joining and sending from the test thread
// while the servers tick: the server threads share only their channels, the log and the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "framework/peer.h"
#include "game/server/server.h"
#include "game/server/server_thread.h"

namespace server {
namespace {

constexpr int kServers = 3;
constexpr int kPlayersPerServer = 6;
// How long the test waits for the servers: generously, as an instrumented build on a busy machine runs them many times
// slower (only a failing test waits this long).
constexpr auto kWait = std::chrono::seconds(60 * base::kTimeScale);

struct Hosted {
  std::unique_ptr<framework::MessageStream> host;
  std::vector<std::unique_ptr<framework::MessageStream>> players;
  std::vector<bool> entered;
  std::thread thread;
};

TEST(ServerStress, ServersTickWhilePlayersJoinAndSend) {
  std::vector<Hosted> servers(kServers);
  for (Hosted& hosted : servers) {
    auto [host, server_end] = framework::create_channel_pair();
    hosted.host = std::move(host);
    ServerStartParameters parameters;
    parameters.admin_stream = std::move(server_end);
    hosted.thread = std::thread(run_server, std::move(parameters));
    for (int i = 0; i < kPlayersPerServer; ++i) {
      auto [player, player_server_end] = framework::create_channel_pair();
      ASSERT_TRUE(hosted.host
                      ->send(framework::Message::make(administration::notify::AddPlayer{
                          framework::TakeOnce<administration::Channel>(std::move(player_server_end))}))
                      .has_value());
      hosted.players.push_back(std::move(player));
      hosted.entered.push_back(false);
    }
    ASSERT_TRUE(hosted.host->flush().has_value());
  }

  // Every player keeps reporting its position until it has been told its entity.
  const auto end = std::chrono::steady_clock::now() + kWait;
  int waiting = kServers * kPlayersPerServer;
  while (waiting > 0 && std::chrono::steady_clock::now() < end) {
    for (Hosted& hosted : servers) {
      for (std::size_t i = 0; i < hosted.players.size(); ++i) {
        framework::MessageStream& player = *hosted.players[i];
        (void)player.send(framework::Message::make(entity::player::notify::UpdatePlayer{}));
        (void)player.send(framework::Message::make(entity::player::notify::PlayerJump{}));
        (void)player.flush();
        for (;;) {
          auto received = player.receive();
          ASSERT_TRUE(received.has_value()) << received.error().text;
          if (!*received) break;
          if ((*received)->message.is<entity::player::on::PlayerEntered>() && !hosted.entered[i]) {
            hosted.entered[i] = true;
            --waiting;
          }
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(waiting, 0) << "players not told their entity";

  for (Hosted& hosted : servers) {
    (void)hosted.host->send(framework::Message::make(administration::notify::StopServer{}));
    (void)hosted.host->flush();
  }
  for (Hosted& hosted : servers) {
    bool stopped = false;
    const auto stop_end = std::chrono::steady_clock::now() + kWait;
    while (!stopped && std::chrono::steady_clock::now() < stop_end) {
      auto received = hosted.host->receive();
      if (!received) break;
      if (*received && (*received)->message.is<administration::on::ServerStopped>()) stopped = true;
      if (!*received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(stopped) << "a server did not confirm its stop";
    hosted.thread.join();
  }
}

}  // namespace
}  // namespace server
