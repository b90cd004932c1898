/*
 * Drives FrameTimer and TickTimer through a framework context on a manual clock, and checks what a
 * handler of their events sees. ClockFixture installs the clock, then a Recorder, whose
 * dependencies bring in the timer under test. A test moves the clock and flushes an event; the
 * timer raises its own event in response, and the Recorder appends the FrameTime and the timer's
 * count at that moment. The clock has to be set before the timer exists, because the timers read
 * it in their constructors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/log.h"
#include "game/hal/platform/platform_event.h"
#include "game/timing/frame_timer.h"
#include "game/timing/tick_timer.h"

namespace timing {
namespace {

using framework::InstallSystem;

constexpr Instant kStart = Instant::from_parts(1000, 0);

// What a FrameTick or Tick handler sees.
struct Seen {
  Instant instant;
  Duration delta;
  std::uint64_t count;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets a failed expectation print readable instants and steps.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << to_string(seen.instant.since_origin()) << ", " << to_string(seen.delta) << ", "
             << seen.count << "}";
}

// Depending on Timer makes the context create it along with the recorder, so the tests never
// install a timer themselves.
template <class Timer, class Event>
struct Recorder {
  using Dependencies = framework::Dependencies<framework::Shared<FrameTime>, framework::Shared<Timer>>;
  static constexpr auto handlers() { return framework::handlers(&Recorder::on_event); }
  explicit Recorder(Dependencies deps) : deps(deps) {}
  void on_event(const Event&) {
    auto time = deps.template get<FrameTime>();
    auto timer = deps.template get<Timer>();
    // The timers name their counters differently, so the branch has to be chosen at compile time:
    // the other one would not compile.
    if constexpr (std::is_same_v<Timer, FrameTimer>) {
      seen.push_back({time->instant, time->delta, timer->frame_count()});
    } else {
      seen.push_back({time->instant, time->delta, timer->tick_count()});
    }
  }
  Dependencies deps;
  std::vector<Seen> seen;
};

template <class Timer, class Event>
class ClockFixture {
 public:
  // The order matters: with the recorder installed first, the timer would take its starting
  // instant from the default clock instead of kStart.
  ClockFixture() {
    side.flush(InstallSystem::of<ClockSource>());
    side.get_mut<ClockSource>()->set_clock(clock);
    side.flush(InstallSystem::of<Recorder<Timer, Event>>());
  }
  const std::vector<Seen>& seen() const { return side.get<Recorder<Timer, Event>>()->seen; }
  // FrameTime carries no count, so the zero is a filler that the expected values repeat.
  Seen time() const {
    auto time = side.get<FrameTime>();
    return {time->instant, time->delta, 0};
  }

  // Shared with ClockSource, so moving it here moves the time the timers read.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  framework::Context side;
};

using FrameClock = ClockFixture<FrameTimer, FrameTick>;
using TickClock = ClockFixture<TickTimer, Tick>;

Instant at_millis(std::uint64_t millis) { return kStart + Duration::from_millis(millis); }

TEST(FrameTimer, RedrawsRaiseFrameTicksWithTheStepBetweenThem) {
  FrameClock f;
  EXPECT_EQ(f.time(), (Seen{kStart, Duration::max(), 0}));
  EXPECT_TRUE(f.seen().empty());

  f.clock->advance(Duration::from_millis(16));
  f.side.flush(hal::PlatformEvent::of(hal::PlatformEvent::kRedrawRequested));
  f.clock->advance(Duration::from_millis(16));
  f.side.flush(hal::PlatformEvent::of(hal::PlatformEvent::kRedrawRequested));
  // The first step counts from the timer's construction at kStart, so it is 16 ms and not the
  // initial maximum.
  EXPECT_THAT(f.seen(), testing::ElementsAre(Seen{at_millis(16), Duration::from_millis(16), 1},
                                             Seen{at_millis(32), Duration::from_millis(16), 2}));
}

TEST(FrameTimer, OtherPlatformEventsDoNothing) {
  FrameClock f;
  // The clock moves before each event, so a tag handled by mistake would show up in FrameTime as
  // well as in the count.
  for (std::uint16_t tag = 0; tag <= 39; ++tag) {
    if (tag == hal::PlatformEvent::kRedrawRequested) continue;
    f.clock->advance(Duration::from_millis(1));
    f.side.flush(hal::PlatformEvent::of(tag));
  }
  f.side.flush(hal::PlatformEvent::new_events(hal::PlatformEvent::kCausePoll));
  EXPECT_TRUE(f.seen().empty());
  EXPECT_EQ(f.side.get<FrameTimer>()->frame_count(), 0u);
  EXPECT_EQ(f.time(), (Seen{kStart, Duration::max(), 0}));
}

// From 1000 s back to 999 s the step saturates to zero, while the instant follows the clock down.
TEST(FrameTimer, BackwardsClockGivesAZeroStep) {
  FrameClock f;
  f.clock->set(Instant::from_parts(999, 0));
  f.side.flush(hal::PlatformEvent::of(hal::PlatformEvent::kRedrawRequested));
  EXPECT_THAT(f.seen(), testing::ElementsAre(Seen{Instant::from_parts(999, 0), Duration::zero(), 1}));
}

TEST(TickTimer, RaisesATickWhenCreatedWithTheOneSecondStep) {
  TickClock f;
  // The count is still 0: the constructor raises this Tick itself, without going through tick(),
  // which does the counting.
  EXPECT_THAT(f.seen(), testing::ElementsAre(Seen{kStart, Duration::from_secs(1), 0}));
  EXPECT_EQ(f.side.get<TickTimer>()->interval(), Duration::from_secs(1));
}

// One UpdateTimers per entry, the clock at `now` (milliseconds after the start, plus `extra_nanos`).
struct UpdateCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> updates;
  std::vector<Seen> ticks;  // after the construction tick
  // Lines logged at warn level during the whole case.
  std::size_t warnings;
};

class TickSchedule : public testing::TestWithParam<UpdateCase> {};

// The interval is set while the clock still stands at kStart, so the nominal deadlines are 25, 50,
// 75 ms and so on, however late the updates come.
TEST_P(TickSchedule, TicksFollowTheNominalDeadlines) {
  const UpdateCase& c = GetParam();
  logging::Capture capture;
  TickClock f;
  f.side.flush(SetTickInterval{Duration::from_millis(25)});
  for (auto [millis, nanos] : c.updates) {
    // Entries are offsets from kStart, not from the entry before.
    f.clock->set(at_millis(millis) + Duration{0, nanos});
    f.side.flush(UpdateTimers{});
  }
  // The construction tick is recorded while the fixture is built, so there is at least one entry
  // to step over.
  std::vector<Seen> ticks(f.seen().begin() + 1, f.seen().end());
  EXPECT_EQ(ticks, c.ticks);
  // The server's step is always the interval.
  if (!ticks.empty()) {
    // Without a tick, FrameTime still holds the one-second step from construction: SetTickInterval
    // does not write it.
    EXPECT_EQ(f.time().delta, Duration::from_millis(25));
  }
  std::size_t warnings = 0;
  for (const logging::Line& line : capture.lines()) warnings += line.level == logging::Level::warn;
  EXPECT_EQ(warnings, c.warnings);
}

const Duration k25 = Duration::from_millis(25);

// A deadline has to be passed, not just reached. After a stall to 100 ms, four updates raise the
// ticks of 25, 50, 75 and 100 ms, and the fifth finds the next deadline at 125 ms. At 5000 ms the
// timer is 4975 ms past its deadline, over the one-second limit, so it ticks once at the present
// instant. At 1025 ms it is exactly 1000 ms past, which is not over the limit, so it still catches
// up.
INSTANTIATE_TEST_SUITE_P(
    Cases, TickSchedule,
    testing::Values(
        UpdateCase{"DeadlineExactlyReachedRaisesNothing", {{25, 0}}, {}, 0},
        UpdateCase{"OneNanosecondLaterRaisesOneTick", {{25, 0}, {25, 1}}, {{at_millis(25), k25, 1}}, 0},
        UpdateCase{"StallCatchesUpOneTickPerUpdate",
                   {{100, 1}, {100, 2}, {100, 3}, {100, 4}, {100, 5}},
                   {{at_millis(25), k25, 1}, {at_millis(50), k25, 2}, {at_millis(75), k25, 3},
                    {at_millis(100), k25, 4}},
                   0},
        UpdateCase{"LongStallGivesOneTickAtNowAndOneWarning",
                   {{5000, 0}, {5000, 1}},
                   {{at_millis(5000), k25, 1}},
                   1},
        UpdateCase{"StallOfJustOverASecondStillCatchesUp", {{1025, 0}}, {{at_millis(25), k25, 1}}, 0}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

// 5000 ms hold 200 intervals of 25 ms. One is raised as the tick at the present instant, which
// leaves 199 skipped.
TEST(TickTimer, LongStallWarningCountsTheSkippedTicks) {
  logging::Capture capture;
  TickClock f;
  f.side.flush(SetTickInterval{Duration::from_millis(25)});
  f.clock->set(at_millis(5000));
  f.side.flush(UpdateTimers{});
  EXPECT_THAT(capture.lines(),
              testing::Contains(logging::Line{logging::Level::warn, "server",
                                              "The server fell 199 tick(s) behind; skipping them."}));
}

// At 500 ms the initial one-second interval would give no tick. The new one puts the deadline at
// 400 ms, counted from the construction tick and not from the moment of the change.
TEST(TickTimer, NewIntervalAppliesFromTheLastTick) {
  TickClock f;
  f.clock->set(kStart + Duration::from_millis(500));
  f.side.flush(SetTickInterval{Duration::from_millis(400)}, UpdateTimers{});
  EXPECT_THAT(f.seen(), testing::ElementsAre(Seen{kStart, Duration::from_secs(1), 0},
                                             Seen{at_millis(400), Duration::from_millis(400), 1}));
}

// Setting the interval only stores it. The overflow comes when the next update adds it to the last
// tick's instant, even though the clock has not moved.
TEST(TickTimerDeathTest, DeadlineBeyondTheClockRangeStops) {
  TickClock f;
  f.side.flush(SetTickInterval{Duration::max()});
  EXPECT_DEATH(f.side.flush(UpdateTimers{}), "overflow when adding duration to instant");
}

}  // namespace
}  // namespace timing
