#include "game/timing/frame_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace timing {
namespace {

constexpr Duration kInterval = Duration::from_millis(16);

// A pacer over a manual clock whose sleeps move the clock (by what was asked, plus any overrun set).
struct PacedLoop {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Duration> sleeps;
  Duration overrun;
  FramePacer pacer{clock, [this](Duration duration) {
                     sleeps.push_back(duration);
                     clock->advance(duration);
                     clock->advance(overrun);
                   }};

  // A frame: paced, then `work` long; returns the sleep it took (zero for none).
  Duration frame(Duration work, Duration interval = kInterval) {
    const std::size_t before = sleeps.size();
    pacer.pace(interval);
    clock->advance(work);
    return sleeps.size() > before ? sleeps.back() : Duration::zero();
  }
};

TEST(FramePacer, FastFramesWaitForTheirTurn) {
  PacedLoop loop;
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::zero());  // the first frame waits for nothing
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::from_millis(12));
  // Four frames in three intervals from the first one's start.
  EXPECT_EQ(loop.clock->now(), Instant::from_parts(1000, 0) + Duration::from_millis(3 * 16 + 4));
}

TEST(FramePacer, KeepsItsScheduleThroughLateStartsAndOverrunSleeps) {
  PacedLoop loop;
  loop.frame(Duration::from_millis(4));
  // A sleep that overruns by 3 ms: the next frame makes up for it.
  loop.overrun = Duration::from_millis(3);
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::from_millis(12));
  loop.overrun = Duration::zero();
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::from_millis(9));
  // A frame of 20 ms starts the next one 4 ms late, without a sleep; the one after is back on time.
  EXPECT_EQ(loop.frame(Duration::from_millis(20)), Duration::from_millis(12));
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::zero());
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::from_millis(8));
}

TEST(FramePacer, AStallStartsANewScheduleInsteadOfABurst) {
  PacedLoop loop;
  loop.frame(Duration::from_secs(1));
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::zero());
  EXPECT_EQ(loop.frame(Duration::from_millis(4)), Duration::from_millis(12));
}

TEST(FramePacer, AZeroIntervalNeverWaitsAndPacingResumesFromTheLastFrame) {
  PacedLoop loop;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.frame(Duration::from_millis(1), Duration::zero()), Duration::zero());
  EXPECT_TRUE(loop.sleeps.empty());
  // Paced again: one interval after the last frame began.
  EXPECT_EQ(loop.frame(Duration::from_millis(1)), Duration::from_millis(15));
  EXPECT_EQ(loop.frame(Duration::from_millis(1)), Duration::from_millis(15));
}

}  // namespace
}  // namespace timing
