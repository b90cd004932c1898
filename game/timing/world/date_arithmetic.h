#pragma once
// Adding a signed duration to a world date-time on the proleptic civil calendar, and the day numbers behind it.
// The result must stay within the years the text form can carry: the clock's value is sent as that text.

#include <cstdint>
#include <optional>

#include "game/network/codec/date_time.h"

namespace timing::world {

inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

// Whole seconds plus nanoseconds; `nanos` is always in 0..999,999,999, so -0.5 s is {-1, 500,000,000}.
struct TimeDelta {
  std::int64_t secs = 0;
  std::int32_t nanos = 0;

  static constexpr TimeDelta from_parts(std::int64_t secs, std::int64_t nanos) {
    return {secs + nanos / kNanosPerSecond - (nanos % kNanosPerSecond < 0 ? 1 : 0),
            static_cast<std::int32_t>((nanos % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond)};
  }
  bool operator==(const TimeDelta&) const = default;
};

// Days since 1970-01-01 (negative before), and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
DateTime civil_from_days(std::int64_t days);

// `time` + `delta`, carrying nanoseconds into seconds and seconds of the day into days; nothing when the result
// leaves kMinYear..kMaxYear. A leap second's extra nanoseconds count as time past the second before it.
std::optional<DateTime> checked_add(const DateTime& time, const TimeDelta& delta);

}  // namespace timing::world
