// A short soak under the thread sanitizer: bots on their own threads join one server thread (with its worker pool),
// walk, ask for chunks and edit while the server ticks; every bot stays connected and its edits come back
// acknowledged.
#include <gtest/gtest.h>

#include "game/network/bots/soak_test_support.h"

namespace network::bots::testing {
namespace {

TEST(BotSoak, BotsPlayAgainstOneServerWithoutLosingAConnectionOrAnEdit) {
  HostedServer server(generation_manager::TerrainGenerator::Flat{});
  SoakOptions options;
  options.bots = 4;
  options.duration = std::chrono::seconds(3);
  options.edit_every = std::chrono::milliseconds(200);
  const SoakReport report = run_soak(server, options);
  ASSERT_TRUE(server.stop());

  EXPECT_FALSE(report.tick_ms.empty());
  for (const BotRun& run : report.bots) {
    EXPECT_TRUE(run.joined);
    EXPECT_FALSE(run.error.has_value()) << run.error->text;
    EXPECT_GT(run.total.edits_sent, 0u);
    // The bots wait for their last edits' answers before they stop: none may be missing.
    EXPECT_EQ(run.total.edits_acknowledged, run.total.edits_sent);
    EXPECT_GT(run.total.chunk_requests, 0u);
    EXPECT_GT(run.window.bytes_received, 0u);
    EXPECT_GT(run.window.bytes_sent, 0u);
  }
}

}  // namespace
}  // namespace network::bots::testing
