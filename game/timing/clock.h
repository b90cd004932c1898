#pragma once
// Time for the frame and tick clocks: a duration of our own (the largest one, 2^64 - 1 s, does not fit
// std::chrono), monotonic instants, and the clock systems read them from, which tests replace with a manual one.

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace timing {

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Seconds plus nanoseconds (always below one second).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration zero() { return {}; }
  static constexpr Duration max() { return {UINT64_MAX, kNanosPerSecond - 1}; }
  static constexpr Duration from_secs(std::uint64_t secs) { return {secs, 0}; }
  static constexpr Duration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
  }
  static constexpr Duration from_nanos(std::uint64_t nanos) {
    return {nanos / kNanosPerSecond, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
  }

  bool is_zero() const { return secs == 0 && nanos == 0; }
  // Exact: the largest duration has 96 significant bits at most.
  unsigned __int128 as_nanos() const { return static_cast<unsigned __int128>(secs) * kNanosPerSecond + nanos; }
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) * 1e-9; }
  float as_secs_f32() const { return static_cast<float>(as_secs_f64()); }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// "1.025s", "0.000000001s": seconds with the nanoseconds as nine decimals, trailing zeros kept to three.
std::string to_string(const Duration& duration);

// A point of a monotonic clock: seconds and nanoseconds since the clock's own origin.
class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant from_parts(std::uint64_t secs, std::uint32_t nanos) {
    Instant instant;
    instant.since_origin_ = Duration{secs + nanos / kNanosPerSecond, nanos % kNanosPerSecond};
    return instant;
  }

  // Null when the sum leaves the clock's range.
  std::optional<Instant> checked_add(Duration duration) const;
  // Stops the program with "overflow when adding duration to instant" when the sum leaves the clock's range.
  Instant operator+(Duration duration) const;
  // The time from `earlier` to this instant; zero when `earlier` is in fact later (a clock that went backwards).
  Duration saturating_since(Instant earlier) const;
  Duration operator-(Instant earlier) const { return saturating_since(earlier); }

  const Duration& since_origin() const { return since_origin_; }
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  Duration since_origin_;
};

inline constexpr const char* kInstantOverflow = "overflow when adding duration to instant";

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The platform's monotonic high-resolution counter. A failing read cannot happen on a working system and stops
// the program.
class SteadyClock final : public Clock {
 public:
  Instant now() const override;
};

// A clock that moves only when told to (any thread may move or read it).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant::from_parts(1000, 0)) : now_(start) {}
  Instant now() const override;
  void set(Instant instant);
  // Moves the clock forward (stops on overflow, like any instant sum).
  void advance(Duration duration);

 private:
  mutable std::mutex mutex_;
  Instant now_;
};

// The process-wide steady clock.
std::shared_ptr<const Clock> steady_clock();

// The clock the systems of one context read: the steady clock unless a test sets another before installing them.
class ClockSource {
 public:
  ClockSource() : clock_(steady_clock()) {}

  Instant now() const { return clock_->now(); }
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<const Clock> clock_;
};

}  // namespace timing
