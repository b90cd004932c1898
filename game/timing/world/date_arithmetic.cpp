/*
 * Converts between civil dates and day counts from 1970-01-01, and adds durations by way of those
 * counts. checked_add turns the date into one signed second count, adds, splits it into day and
 * time of day, and has civil_from_days rebuild the date, so it needs no month or leap-year rules
 * of its own.
 */
#include "game/timing/world/date_arithmetic.h"

namespace timing::world {

// Counting in 400-year eras of 146,097 days, with years that start on 1 March so the leap day ends each year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years: -1 gives era -1 and year_of_era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  // Days before the month, counted from March: April is 1, and (153 + 2) / 5 = 31.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719,468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146'097 + day_of_era - 719'468;
}

DateTime civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  // Takes the leap days out before dividing, so the era's last day, 146,096, gives 145,999 / 365 =
  // 399 and not 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  DateTime time;
  time.year = static_cast<std::int32_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  time.month = static_cast<std::uint8_t>(month);
  time.day = static_cast<std::uint8_t>(day);
  return time;
}

std::optional<DateTime> checked_add(const DateTime& time, const TimeDelta& delta) {
  // Far beyond any representable date: adding would overflow the 64-bit second count on the way.
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;
  if (delta.secs > kLimit || delta.secs < -kLimit) return std::nullopt;

  std::int64_t nanos = std::int64_t{time.nanoseconds} + delta.nanos;
  std::int64_t seconds = days_from_civil(time.year, time.month, time.day) * kSecondsPerDay + time.seconds_of_day +
                         delta.secs + nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;

  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t seconds_of_day = seconds % kSecondsPerDay;
  // Division truncates towards zero: -1 s gives day 0 and second -1, corrected to day -1 and
  // second 86,399.
  if (seconds_of_day < 0) {
    seconds_of_day += kSecondsPerDay;
    --days;
  }
  DateTime result = civil_from_days(days);
  if (result.year < kMinYear || result.year > kMaxYear) return std::nullopt;
  result.seconds_of_day = static_cast<std::uint32_t>(seconds_of_day);
  result.nanoseconds = static_cast<std::uint32_t>(nanos);
  return result;
}

}  // namespace timing::world
