/*
 * Checks the arithmetic of durations and instants at its edges, namely carry, borrow, overflow and
 * saturation, and then the two clocks. Only the steady clock test depends on real time; the others
 * use fixed values.
 */
#include "game/timing/clock.h"

#include <gtest/gtest.h>

namespace timing {
namespace {

TEST(Duration, ConstructorsNormaliseNanoseconds) {
  EXPECT_EQ(Duration::from_millis(25), (Duration{0, 25'000'000}));
  EXPECT_EQ(Duration::from_millis(1'500), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_nanos(3'000'000'001), (Duration{3, 1}));
  EXPECT_EQ(Duration::max(), (Duration{UINT64_MAX, 999'999'999}));
  // The defaulted comparison looks at seconds first, so a duration just under one second sorts
  // below it whatever its nanoseconds.
  EXPECT_LT(Duration::from_nanos(999'999'999), Duration::from_secs(1));
  EXPECT_EQ(to_string(Duration::from_millis(1'025)), "1.025s");
  EXPECT_EQ(to_string(Duration{0, 1}), "0.000000001s");
}

// One sum; an expected value of nullopt means that the addition must report overflow.
struct SumCase {
  Instant start;
  Duration add;
  std::optional<Instant> expected;
};

// The largest instant is still reachable, from zero plus the largest duration; one second more is
// not.
TEST(Instant, CheckedAddCarriesAndReportsOverflow) {
  const SumCase cases[] = {
      {Instant::from_parts(1, 0), Duration::from_millis(25), Instant::from_parts(1, 25'000'000)},
      {Instant::from_parts(1, 999'999'999), Duration{0, 1}, Instant::from_parts(2, 0)},
      {Instant::from_parts(0, 0), Duration::max(), Instant::from_parts(UINT64_MAX, 999'999'999)},
      {Instant::from_parts(UINT64_MAX, 0), Duration{0, 999'999'999}, Instant::from_parts(UINT64_MAX, 999'999'999)},
      {Instant::from_parts(UINT64_MAX, 1), Duration{0, 999'999'999}, std::nullopt},  // the carry overflows
      {Instant::from_parts(1, 0), Duration::max(), std::nullopt},
  };
  for (const SumCase& c : cases) {
    EXPECT_EQ(c.start.checked_add(c.add), c.expected)
        << to_string(c.start.since_origin()) << " + " << to_string(c.add);
  }
}

TEST(Instant, DifferencesSaturateAtZero) {
  const Instant a = Instant::from_parts(5, 100);
  const Instant b = Instant::from_parts(3, 200);
  // 100 ns is less than 200 ns, so one of the two seconds is borrowed.
  EXPECT_EQ(a - b, (Duration{1, 999'999'900}));
  EXPECT_EQ(b - a, Duration::zero());
  EXPECT_EQ(a - a, Duration::zero());
}

TEST(InstantDeathTest, OverflowingSumStops) {
  EXPECT_DEATH((void)(Instant::from_parts(1, 0) + Duration::max()), "overflow when adding duration to instant");
}

TEST(Clocks, SteadyClockNeverGoesBackAndManualClockMovesOnlyWhenTold) {
  const Instant first = steady_clock()->now();
  // Two readings may be equal, so the check allows no difference between them.
  EXPECT_LE(first, steady_clock()->now());

  ManualClock manual(Instant::from_parts(10, 0));
  manual.advance(Duration::from_millis(16));
  EXPECT_EQ(manual.now(), Instant::from_parts(10, 16'000'000));
  // Unlike advance, set may move the clock backwards, here from 10.016 s to 9 s.
  manual.set(Instant::from_parts(9, 0));
  EXPECT_EQ(manual.now(), Instant::from_parts(9, 0));
}

}  // namespace
}  // namespace timing
