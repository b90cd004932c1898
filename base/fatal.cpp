#include "base/fatal.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"

namespace base {

namespace {
thread_local bool t_in_fatal = false;

void write_raw(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends to a fixed buffer without allocating; text that does not fit is dropped.
struct StackLine {
  char bytes[192];
  std::size_t size = 0;

  void append(std::string_view text) {
    for (char c : text) {
      if (size < sizeof bytes) bytes[size++] = c;
    }
  }
  void append_number(std::uint64_t value, int min_digits = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < min_digits);
    while (n > 0) append(std::string_view(&digits[--n], 1));
  }
  std::string_view view() const { return {bytes, size}; }
};

// The console's timestamp, "2026-12-16T12:03:19.123456Z", from the clock alone: the C library's calendar functions
// may read time-zone files, and so allocate.
void append_utc_timestamp(StackLine& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec;
  std::int64_t days = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  if (second_of_day < 0) {
    second_of_day += 86'400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  line.append_number(static_cast<std::uint64_t>(year), 4);
  line.append("-");
  line.append_number(static_cast<std::uint64_t>(month), 2);
  line.append("-");
  line.append_number(static_cast<std::uint64_t>(day), 2);
  line.append("T");
  line.append_number(static_cast<std::uint64_t>(second_of_day / 3'600), 2);
  line.append(":");
  line.append_number(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  line.append(":");
  line.append_number(static_cast<std::uint64_t>(second_of_day % 60), 2);
  line.append(".");
  line.append_number(static_cast<std::uint64_t>(now.tv_nsec / 1'000), 6);
  line.append("Z");
}

}  // namespace

void fatal(std::string_view message) {
  // A fatal stop raised while stopping (say, memory ran out while formatting) must not recurse: write what we can
  // without allocating and leave.
  if (t_in_fatal) {
    write_raw("fatal error while stopping: ");
    write_raw(message);
    write_raw("\n");
    std::abort();
  }
  t_in_fatal = true;
  logging::write_unfiltered(logging::Level::error, "fatal", message);
  std::fflush(stderr);
  std::abort();
}

void fatal_allocation_failure(std::size_t size) noexcept {
  // The guard goes up first: whatever runs from here on must not come back through an allocation failure.
  const bool nested = t_in_fatal;
  t_in_fatal = true;
  StackLine line;
  if (nested) {
    line.append("fatal error while stopping: ");
  } else {
    append_utc_timestamp(line);
    line.append(" error fatal: ");
  }
  line.append("memory allocation of ");
  line.append_number(size);
  line.append(" bytes failed\n");
  write_raw(line.view());
  std::abort();
}

std::string allocation_failure_message(std::size_t size) {
  return fmt::format("memory allocation of {} bytes failed", size);
}

}  // namespace base
