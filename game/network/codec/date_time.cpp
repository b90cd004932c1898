/*
 * Turns a date-time into text and back. Parsing moves a Cursor over the text from left to right,
 * stops at the first mismatch and checks ranges only once the whole text has been read, so a
 * malformed text is reported as such before any range error. Both directions share one rule for
 * leap seconds: in memory they are second 59 with a billion or more nanoseconds, in text they are
 * second 60.
 */
#include "game/network/codec/date_time.h"

#include <cstdlib>

#include <fmt/format.h>

namespace timing::world {
namespace {

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Exactly `n` digits; `error` tells why not.
  bool digits(std::size_t n, std::int64_t& value) {
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (at_end()) return fail("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  // An alternative of 0 means that only the expected character is accepted.
  bool literal(char expected, char alternative = 0) {
    if (at_end()) return fail("premature end of input");
    const char c = text_[pos_];
    if (c != expected && (alternative == 0 || c != alternative)) return fail("input contains invalid characters");
    ++pos_;
    return true;
  }
  bool peek(char c) const { return !at_end() && text_[pos_] == c; }
  bool peek_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Does not check for the end, so call it only after a successful peek.
  void skip() { ++pos_; }
  bool fail(const char* why) {
    // Keeps the first reason; returning false lets callers fail in one statement.
    if (error.empty()) error = why;
    return false;
  }

  std::string error;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_date_time(const DateTime& t) {
  std::string out;
  if (t.year >= 0 && t.year <= 9999) {
    out = fmt::format("{:04}", t.year);
  } else {
    // Year -5 becomes "-0005" and 12000 becomes "+12000". Widening first keeps std::abs defined
    // for the smallest 32-bit year.
    out = fmt::format("{}{:04}", t.year < 0 ? '-' : '+', std::abs(static_cast<std::int64_t>(t.year)));
  }
  std::uint32_t second = t.seconds_of_day % 60;
  std::uint32_t nanos = t.nanoseconds;
  // A leap second at 23:59:59 with 1,500,000,000 ns is written as 23:59:60.500.
  if (nanos >= 1'000'000'000) {
    second += 1;
    nanos -= 1'000'000'000;
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", t.month, t.day, t.seconds_of_day / 3600,
                     t.seconds_of_day / 60 % 60, second);
  // Uses the shortest of no, 3, 6 or 9 digits that loses nothing: 1,500,000 ns gives ".001500".
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out;
}

base::Result<DateTime, std::string> parse_date_time(std::string_view text) {
  Cursor c(text);
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = true;
  if (c.peek('+') || c.peek('-')) {
    const bool negative = c.peek('-');
    c.skip();
    ok = c.digits(4, year);
    // Signed years carry at least four digits; more are allowed up to the range.
    while (ok && c.peek_digit() && year <= kMaxYear) {
      std::int64_t d = 0;
      ok = c.digits(1, d);
      year = year * 10 + d;
    }
    if (negative) year = -year;
  } else {
    ok = c.digits(4, year);
  }
  ok = ok && c.literal('-') && c.digits(2, month) && c.literal('-') && c.digits(2, day) && c.literal('T', 't') &&
       c.digits(2, hour) && c.literal(':') && c.digits(2, minute) && c.literal(':') && c.digits(2, second);
  std::int64_t nanos = 0;
  if (ok && c.peek('.')) {
    c.skip();
    if (!c.peek_digit()) ok = c.fail(c.at_end() ? "premature end of input" : "input contains invalid characters");
    std::int64_t scale = 100'000'000;
    while (ok && c.peek_digit()) {
      std::int64_t d = 0;
      ok = c.digits(1, d);
      nanos += d * scale;  // digits past the ninth are read and dropped
      // After the ninth digit scale is 0, so further digits add nothing and nanos stays below a
      // billion.
      scale /= 10;
    }
  }
  if (!ok) return base::Err(c.error);
  if (!c.at_end()) return base::Err(std::string("trailing input"));
  // The month is tested before days_in_month uses it. Second 60 is accepted in any minute.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 || second > 60) {
    return base::Err(std::string("input is out of range"));
  }
  // 12:30:60.5 is stored as 12:30:59 with 1,500,000,000 ns.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  return DateTime{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day),
                  static_cast<std::uint32_t>(hour * 3600 + minute * 60 + second), static_cast<std::uint32_t>(nanos)};
}

}  // namespace timing::world
