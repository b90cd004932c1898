/*
 * Carries and borrows between seconds and nanoseconds, and reads time from the system or from a
 * value set by hand. Sums go through checked_add: operator+ turns its null into a stop, and
 * ManualClock::advance relies on operator+.
 */
#include "game/timing/clock.h"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "base/fatal.h"

namespace timing {

std::string to_string(const Duration& duration) {
  // For 1,025 ms the nanoseconds are padded to "025000000" and then cut back to "025".
  std::string fraction = fmt::format("{:09}", duration.nanos);
  while (fraction.size() > 3 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", duration.secs, fraction);
}

std::optional<Instant> Instant::checked_add(Duration duration) const {
  std::uint64_t secs = 0;
  if (__builtin_add_overflow(since_origin_.secs, duration.secs, &secs)) return std::nullopt;
  std::uint32_t nanos = since_origin_.nanos + duration.nanos;  // both below 10^9: no wrap in 32 bits
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) return std::nullopt;
  }
  return from_parts(secs, nanos);
}

Instant Instant::operator+(Duration duration) const {
  std::optional<Instant> sum = checked_add(duration);
  if (!sum) [[unlikely]] base::fatal(kInstantOverflow);
  return *sum;
}

Duration Instant::saturating_since(Instant earlier) const {
  // Past this line the instant is strictly later, so the borrow below cannot take the seconds
  // under zero.
  if (*this <= earlier) return Duration::zero();
  const Duration& a = since_origin_;
  const Duration& b = earlier.since_origin_;
  if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
  // Borrows one second: 5 s 100 ns minus 3 s 200 ns gives 1 s 999,999,900 ns.
  return {a.secs - b.secs - 1, a.nanos + kNanosPerSecond - b.nanos};
}

Instant SteadyClock::now() const {
  timespec time{};
  if (clock_gettime(CLOCK_MONOTONIC, &time) != 0) [[unlikely]] {
    base::fatal(fmt::format("Could not read the monotonic clock: {}", std::strerror(errno)));
  }
  return Instant::from_parts(static_cast<std::uint64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec));
}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(Instant instant) {
  std::lock_guard lock(mutex_);
  now_ = instant;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ = now_ + duration;
}

std::shared_ptr<const Clock> steady_clock() {
  // Created on the first call, and the initialisation is thread-safe.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace timing
