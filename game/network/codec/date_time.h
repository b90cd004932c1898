#pragma once
// The world's date-time without time zone, and its text form (ISO 8601: 2031-05-20T12:30:05.001500), in which it
// crosses the network.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace timing::world {

struct DateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1 to 12
  std::uint8_t day = 1;    // 1 to the month's length
  std::uint32_t seconds_of_day = 0;
  // 1,000,000,000 or more marks a leap second (the 60th second of the minute).
  std::uint32_t nanoseconds = 0;

  bool operator==(const DateTime&) const = default;
};

// Years that the text form accepts.
inline constexpr std::int32_t kMinYear = -262143;
inline constexpr std::int32_t kMaxYear = 262143;

std::string format_date_time(const DateTime& time);

// Why a text is no date-time: "premature end of input", "trailing input", "input contains invalid characters" or
// "input is out of range".
base::Result<DateTime, std::string> parse_date_time(std::string_view text);

}  // namespace timing::world
