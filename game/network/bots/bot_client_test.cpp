// Bots against a real server thread over loopback: admission, moves, edits and their acknowledgements, the chunk
// requests of the provoking sphere, exact byte counts, and the errors of a refused or silent connection.
#include "game/network/bots/bot_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "game/network/bots/hosted_server_test_support.h"
#include "game/network/codec/frame.h"
#include "game/network/codec/messages.h"
#include "game/network/tcp/socket.h"

namespace network::bots {
namespace {

using namespace std::chrono_literals;

// Pumps (and flushes) until `done` holds, at most 20 s.
bool pump_until(BotClient& bot, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!bot.flush() || !bot.pump()) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t frame_size(const codec::Message& message) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(codec::write_frame(message, out).has_value());
  return out.size();
}

TEST(BotClient, JoinsMovesEditsAndRequestsChunksOnARealServer) {
  testing::HostedServer server(generation_manager::TerrainGenerator::Flat{});
  const auto port = server.port();
  ASSERT_TRUE(port.has_value());
  auto connected = BotClient::connect(*port);
  ASSERT_TRUE(connected.has_value()) << connected.error().text;
  BotClient bot = std::move(connected).value();
  auto player = bot.join(20s);
  ASSERT_TRUE(player.has_value()) << player.error().text;
  EXPECT_EQ(bot.player(), *player);

  // The radius comes with the spawn; the first request asks for the whole sphere around the reported position.
  const game::world::Transform at{{2 * 256, 240 * 256, 2 * 256}, {}};
  ASSERT_TRUE(bot.send_move(at, {}));
  ASSERT_TRUE(pump_until(bot, [&] { return bot.provoking_radius().has_value(); }));
  auto requested = bot.request_missing_chunks();
  ASSERT_TRUE(requested.has_value());
  EXPECT_TRUE(*requested);
  EXPECT_FALSE(*bot.request_missing_chunks()) << "one request in flight at a time";
  ASSERT_TRUE(pump_until(bot, [&] { return !bot.chunk_request_in_flight(); }));
  EXPECT_EQ(bot.counts().chunk_requests, 1u);
  EXPECT_EQ(bot.counts().received_by_type[codec::kMessageIndex<network::chunk::on::ChunksResponse>], 1u);
  EXPECT_EQ(bot.held_chunks().cell_count(), bot.counts().chunks_received);

  // Two edits near the player, each acknowledged; the bytes they cost are exactly their frames (a client's flush
  // adds no marker).
  ASSERT_TRUE(bot.flush());
  const std::uint64_t sent_before = bot.counts().bytes_sent;
  ASSERT_TRUE(bot.send_destroy({40, 200, 2}));
  ASSERT_TRUE(bot.send_place({40, 200, 40}, 1));
  ASSERT_TRUE(bot.flush());
  EXPECT_EQ(bot.counts().bytes_sent - sent_before,
            frame_size(entity::player::notify::PlayerDestroyVolume{{40, 200, 2}}) +
                frame_size(entity::player::notify::PlayerPlaceVolume{{40, 200, 40}, 1}));
  EXPECT_EQ(bot.counts().messages_sent, 4u);
  ASSERT_TRUE(pump_until(bot, [&] { return bot.counts().edits_acknowledged == 2; }));
  EXPECT_EQ(bot.counts().edits_sent, 2u);

  // Time goes on while the bot plays: every tick sends the world's date.
  ASSERT_TRUE(pump_until(bot, [&] {
    return bot.counts().received_by_type[codec::kMessageIndex<timing::world::on::SetTime>] >= 3;
  }));
  EXPECT_GT(bot.counts().messages_received, 3u);
  EXPECT_GT(bot.counts().bytes_received, bot.counts().messages_received * codec::kFrameHeaderSize);

  // The server going away ends the bot's connection with an error, not a hang.
  ASSERT_TRUE(server.stop());
  std::optional<IoError> error;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    if (auto r = bot.pump(); !r) error = r.error();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(bot.connected());
  EXPECT_EQ(bot.pump().error().text, kNotConnected);
  EXPECT_EQ(bot.send_destroy({0, 0, 0}).error().text, kNotConnected);
  EXPECT_EQ(bot.counts().edits_sent, 2u);
}

TEST(BotClient, RefusedAndSilentConnectionsAreErrors) {
  // Nobody listens on a port whose listener has closed.
  std::uint16_t closed_port = 0;
  {
    auto listener = tcp::listen(tcp::SocketAddress::loopback(0), 1);
    ASSERT_TRUE(listener.has_value());
    closed_port = tcp::local_address(*listener)->port();
  }
  EXPECT_FALSE(BotClient::connect(closed_port, 2s).has_value());

  // A listener that never admits anyone: joining gives up after its time-out.
  auto listener = tcp::listen(tcp::SocketAddress::loopback(0), 4);
  ASSERT_TRUE(listener.has_value());
  auto bot = BotClient::connect(tcp::local_address(*listener)->port(), 2s);
  ASSERT_TRUE(bot.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto joined = bot->join(200ms);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().text, kNotAdmitted);
  EXPECT_EQ(joined.error().kind, framework::IoErrorKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(bot->connected());
  bot->disconnect();
  EXPECT_EQ(bot->flush().error().text, kNotConnected);
}

}  // namespace
}  // namespace network::bots
