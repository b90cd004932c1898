/*
 * Runs the timing system on a clock set by hand, so the expected durations are exact. The fixture
 * puts the manual clock into the clock source before it installs the system, because the system
 * takes its clock once, in its constructor. The tests cover publication, the merging and matching
 * of names, a clock that goes backwards, and the printed text.
 */
#include "game/debug/debug_timing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace debug {
namespace {

using timing::Duration;

class DebugTimingTest : public testing::Test {
 protected:
  DebugTimingTest() {
    side.flush(framework::InstallSystem::of<timing::ClockSource>());
    side.get_mut<timing::ClockSource>()->set_clock(clock);
    side.flush(framework::InstallSystem::of<DebugTiming>());
  }
  // One cycle: each span lasts its given milliseconds.
  void cycle(std::initializer_list<std::pair<std::string_view, std::uint64_t>> spans, bool print = false) {
    side.flush(TimingCycleStart{});
    for (const auto& [name, millis] : spans) {
      side.flush(TimingSpan{name});
      // The clock moves while the span is open, so the time belongs to it; the next span or the
      // report then closes it.
      clock->advance(Duration::from_millis(millis));
    }
    side.flush(TimingReport{print});
  }
  const DebugTiming& timing() const { return *side.get<DebugTiming>(); }

  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context side;
};

TEST_F(DebugTimingTest, PublishesTheHundredAndTwentyCyclesBeforeThe121stReport) {
  logging::Capture capture;
  for (int i = 0; i < 120; ++i) cycle({{"network read", 2}, {"network send", 1}, {"pool flush", 3}});
  EXPECT_TRUE(timing().report_spans().empty());
  // Had this cycle been counted, the maximum would be 50 ms and the count 121.
  cycle({{"network read", 50}, {"network send", 50}, {"pool flush", 50}});  // the publishing cycle is not counted
  const SpanList& report = timing().report_spans();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].name, "network read");
  EXPECT_EQ(report[0].count, 120u);
  EXPECT_EQ(report[0].min, Duration::from_millis(2));
  EXPECT_EQ(report[0].max, Duration::from_millis(2));
  // 120 cycles of 2 ms make 240 ms; the pool flush, at 3 ms, makes 360.
  EXPECT_EQ(report[0].total, Duration::from_millis(240));
  EXPECT_EQ(report[2].total, Duration::from_millis(360));
  // The publishing request itself sets the countdown back to 120.
  EXPECT_EQ(timing().cycles_until_report(), kTimingReportPeriod);
  EXPECT_TRUE(capture.lines().empty());  // the print flag was false
}

TEST_F(DebugTimingTest, RepeatedNamesMergeAndAChangedOrderStartsAfresh) {
  cycle({{"a", 1}, {"a", 3}, {"b", 2}});
  // The second "a" directly follows the first, so both share one entry with count 2, minimum 1 and
  // maximum 3.
  ASSERT_EQ(timing().previous_spans().size(), 2u);
  EXPECT_EQ(timing().previous_spans()[0].count, 2u);
  EXPECT_EQ(timing().previous_spans()[0].min, Duration::from_millis(1));
  EXPECT_EQ(timing().previous_spans()[0].max, Duration::from_millis(3));
  // "b" found first moves the cursor past "a", whose history is then lost.
  cycle({{"b", 2}, {"a", 1}});
  ASSERT_EQ(timing().previous_spans().size(), 2u);
  EXPECT_EQ(timing().previous_spans()[0].name, "b");
  EXPECT_EQ(timing().previous_spans()[0].count, 2u);
  EXPECT_EQ(timing().previous_spans()[1].name, "a");
  EXPECT_EQ(timing().previous_spans()[1].count, 1u);
}

TEST_F(DebugTimingTest, AClockThatWentBackwardsCountsZero) {
  side.flush(TimingCycleStart{}, TimingSpan{"a"});
  // The clock moves back while "a" is open: the elapsed time stops at zero, but the span is still
  // recorded.
  clock->set(timing::Instant::from_parts(10, 0));
  side.flush(TimingReport{false});
  ASSERT_EQ(timing().previous_spans().size(), 1u);
  EXPECT_EQ(timing().previous_spans()[0].total, Duration::zero());
}

TEST(DebugTimingFormat, PrintsMillisecondsInTheirShortestForm) {
  EXPECT_EQ(format_millis(Duration::from_nanos(52'000)), "0.052");
  EXPECT_EQ(format_millis(Duration::from_millis(1)), "1");
  // 12,500.4 microseconds round to 12,500, so the last 400 nanoseconds disappear.
  EXPECT_EQ(format_millis(Duration::from_nanos(12'500'400)), "12.5");
  SpanList spans;
  // A total of 4 ms over 2 spans averages 2 ms; with a single name the cumulative line repeats its
  // figures.
  spans.push_back({"a", 2, Duration::from_millis(1), Duration::from_millis(3), Duration::from_millis(4)});
  EXPECT_EQ(format_report(spans),
            "cycle: a | avg (ms): 2 | min (ms): 1 | max (ms): 3 | cnt: 2\n"
            "cumulative | avg (ms): 2 | min (ms): 1 | max (ms): 3 | cnt: 2\n");
}

}  // namespace
}  // namespace debug
