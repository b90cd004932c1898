#include "game/server/memory_give_back.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/memory.h"

namespace server {
namespace {

using timing::Duration;

// The system alone, on the test thread, with a manual clock; asks counted process-wide.
class GiveBackAsks : public testing::Test {
 protected:
  GiveBackAsks() {
    side.flush(framework::InstallSystem::of<timing::ClockSource>());
    side.get_mut<timing::ClockSource>()->set_clock(clock);
    side.flush(framework::InstallSystem::of<MemoryGiveBack>());
    start = base::free_memory_asks();
  }
  std::uint64_t asks() const { return base::free_memory_asks() - start; }
  void load(int count) {
    for (int i = 0; i < count; ++i) side.flush(chunk::on::ChunkLoaded{{next++, 0, 0}});
  }
  void unload(int count) {
    for (int i = 0; i < count; ++i) side.flush(chunk::on::ChunkUnloaded{{--next, 0, 0}});
  }

  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context side;
  std::uint64_t start = 0;
  int next = 0;
};

// A player that leaves asks at once; more leaves within the period wait for its end, and then ask once, at the
// tick after it, however many there were.
TEST_F(GiveBackAsks, APlayerLeavingAsksAtMostOncePerPeriod) {
  const entity::player::on::PlayerLeft left{};
  side.flush(left);
  EXPECT_EQ(asks(), 1u);
  side.flush(left, left);
  clock->advance(Duration::from_millis(999));
  side.flush(timing::Tick{});
  EXPECT_EQ(asks(), 1u) << "asked again within the period";
  clock->advance(Duration::from_millis(1));
  side.flush(timing::Tick{});
  EXPECT_EQ(asks(), 2u) << "the leaves within the period were never asked for";
  clock->advance(Duration::from_secs(5));
  side.flush(timing::Tick{});
  EXPECT_EQ(asks(), 2u) << "asked with nothing left to ask for";
}

// Chunks ask once the loaded ones fell by kChunksDroppedForGiveBack below the most there were since the last ask; a
// player walking, which unloads as many as it loads, never does.
TEST_F(GiveBackAsks, ChunksAskWhenTheLoadedOnesFallFarEnough) {
  const int drop = static_cast<int>(kChunksDroppedForGiveBack);
  load(200);
  for (int step = 0; step < 500; ++step) {
    unload(8);
    load(8);
  }
  unload(drop - 1);
  EXPECT_EQ(asks(), 0u) << "asked before the loaded chunks fell far enough";
  unload(1);
  EXPECT_EQ(asks(), 1u);
  // Counted again from where they stood at the ask, or higher since.
  clock->advance(kGiveBackAskPeriod);
  load(drop / 2);
  unload(drop - 1);
  side.flush(timing::Tick{});
  EXPECT_EQ(asks(), 1u) << "asked before the loaded chunks fell far enough from the most since the last ask";
  unload(1);
  EXPECT_EQ(asks(), 2u) << "the fall was not counted from the most since the last ask";
}

}  // namespace
}  // namespace server
