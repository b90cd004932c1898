/*
 * Tests the world clock's stepping through a framework context, and the date arithmetic under it
 * by direct calls. Installing Changes brings in WorldTimeStep, and that brings in WorldClock.
 * AdvanceWorldTime then moves the time, and Changes records the WorldTimeChanged that follows. The
 * CheckedAdd tests need no context.
 */
#include "game/timing/world/world_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace timing::world {
namespace {

using framework::InstallSystem;

// Every WorldTimeChanged, in order.
struct Changes {
  using Dependencies = framework::Dependencies<framework::Shared<WorldTimeStep>>;
  static constexpr auto handlers() {
    return framework::handlers(framework::on<on::WorldTimeChanged>(
        [](Changes& self, const on::WorldTimeChanged& e) { self.times.push_back(e.time); }));
  }
  // The dependency is declared just to have WorldTimeStep created; its value is not used.
  explicit Changes(Dependencies) {}
  std::vector<DateTime> times;
};

class Clock : public testing::Test {
 protected:
  Clock() { side.flush(InstallSystem::of<Changes>()); }
  DateTime now() const { return side.get<WorldClock>()->time(); }
  framework::Context side;
};

TEST_F(Clock, StartsAtNineAndStepsOnePointTwoSeconds) {
  EXPECT_EQ(format_date_time(now()), "1970-01-01T09:00:00");
  EXPECT_THAT(side.get<Changes>()->times, testing::IsEmpty());

  side.flush(on::AdvanceWorldTime{});
  // 09:00 is second 32,400, and the step adds 1.2 s.
  EXPECT_EQ(now(), (DateTime{1970, 1, 1, 32'401, 200'000'000}));
  EXPECT_THAT(side.get<Changes>()->times, testing::ElementsAre(now()));
}

// 72,000 steps of 1.2 s are exactly 86,400 s. The time is kept in integers, so no rounding error
// builds up and the nanoseconds end at 0.
TEST_F(Clock, SeventyTwoThousandStepsMakeOneDay) {
  for (int i = 0; i < 72'000; ++i) side.flush(on::AdvanceWorldTime{});
  EXPECT_EQ(now(), (DateTime{1970, 1, 2, 32'400, 0}));
  EXPECT_EQ(side.get<Changes>()->times.size(), 72'000u);
  EXPECT_EQ(side.get<Changes>()->times.back(), now());
}

TEST_F(Clock, SetTimeReplacesTheTimeAndStepsGoOnFromThere) {
  // Half a second before midnight on New Year's Eve: adding 1.2 s carries through second, day,
  // month and year, and leaves 0.7 s.
  side.flush(on::SetTime{DateTime{2031, 12, 31, 86'399, 500'000'000}});
  side.flush(on::AdvanceWorldTime{});
  EXPECT_EQ(format_date_time(now()), "2032-01-01T00:00:00.700");
}

TEST(WorldTimeOverflow, StopsNearTheLargestYear) {
  // The context is built inside the statement, so all of it runs in the process that is expected
  // to die. The message is matched as a regular expression, hence the escaped plus.
  EXPECT_DEATH(
      {
        framework::Context side;
        side.flush(InstallSystem::of<WorldTimeStep>());
        side.flush(on::SetTime{DateTime{kMaxYear, 12, 31, 86'399, 0}});
        side.flush(on::AdvanceWorldTime{});
      },
      "`NaiveDateTime \\+ TimeDelta` overflowed");
}

struct AddCase {
  DateTime from;
  TimeDelta delta;
  const char* expected;  // nullptr: out of range
};

// Covers carries in both directions and both ends of the year range. from_parts(0, -1) is {-1,
// 999,999,999}, so it also borrows a second. The INT64 deltas are refused by the size limit before
// any sum could overflow.
TEST(CheckedAdd, CarriesOnTheCivilCalendar) {
  const AddCase cases[] = {
      {{1970, 1, 1, 0, 0}, {0, 0}, "1970-01-01T00:00:00"},
      {{1970, 1, 1, 86'399, 999'999'999}, {0, 1}, "1970-01-02T00:00:00"},
      {{2024, 2, 28, 86'399, 0}, {1, 0}, "2024-02-29T00:00:00"},  // leap year
      {{2100, 2, 28, 86'399, 0}, {1, 0}, "2100-03-01T00:00:00"},  // century, not a leap year
      {{2000, 2, 28, 86'399, 0}, {1, 0}, "2000-02-29T00:00:00"},  // 400th year, a leap year
      {{1970, 1, 1, 0, 0}, TimeDelta::from_parts(0, -1), "1969-12-31T23:59:59.999999999"},
      {{1970, 1, 1, 0, 0}, {-86'400LL * 365, 0}, "1969-01-01T00:00:00"},
      {{-1, 12, 31, 86'399, 0}, {1, 0}, "0000-01-01T00:00:00"},
      {{1970, 1, 1, 0, 0}, {86'400LL * 100'000, 0}, "2243-10-17T00:00:00"},
      {{kMaxYear, 12, 31, 86'399, 999'999'999}, {0, 0}, "+262143-12-31T23:59:59.999999999"},
      {{kMaxYear, 12, 31, 86'399, 999'999'999}, {0, 1}, nullptr},
      {{kMinYear, 1, 1, 0, 0}, TimeDelta::from_parts(0, -1), nullptr},
      {{1970, 1, 1, 0, 0}, {INT64_MAX, 999'999'999}, nullptr},
      {{1970, 1, 1, 0, 0}, {INT64_MIN, 0}, nullptr},
  };
  for (const AddCase& c : cases) {
    // Names the failing row, since all rows share the same expectations.
    SCOPED_TRACE(format_date_time(c.from) + " + " + std::to_string(c.delta.secs) + "s " +
                 std::to_string(c.delta.nanos) + "ns");
    const std::optional<DateTime> sum = checked_add(c.from, c.delta);
    if (c.expected == nullptr) {
      EXPECT_FALSE(sum.has_value());
    } else {
      // Has to stop the test on failure: the next line reads the optional's value.
      ASSERT_TRUE(sum.has_value());
      EXPECT_EQ(format_date_time(*sum), c.expected);
    }
  }
}

TEST(CheckedAdd, DayNumbersRoundTrip) {
  // Includes negative eras, the first day of era 0 (-719,468 is 0000-03-01), the days around
  // 1970-01-01, and a leap day.
  for (std::int64_t days : {-100'000'000LL, -719'468LL, -1LL, 0LL, 1LL, 59LL, 11'016LL, 95'000'000LL}) {
    const DateTime date = civil_from_days(days);
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days) << days;
  }
  // Fixed dates are needed as well: an offset error shared by both directions would still pass the
  // round trip.
  EXPECT_EQ(civil_from_days(0), (DateTime{1970, 1, 1, 0, 0}));
  EXPECT_EQ(civil_from_days(11'016), (DateTime{2000, 2, 29, 0, 0}));
}

}  // namespace
}  // namespace timing::world
