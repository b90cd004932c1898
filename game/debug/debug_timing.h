#pragma once
// How long the named phases of each server tick take: per phase name the count, minimum, maximum and total since
// the last publication. The tick marks a cycle's start, opens each phase by name and ends the cycle with a report
// request; every 121st request publishes the statistics of the 120 cycles before it (and logs them as a small table
// when asked to). Spans are matched against the previous cycle's order, so a fixed phase order costs one
// comparison per span and no allocation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/inlined_vector.h>

#include "framework/context.h"
#include "game/timing/clock.h"

namespace debug {

inline constexpr const char* kLogTarget = "debug";
inline constexpr std::uint8_t kTimingReportPeriod = 120;

struct TimingCycleStart {};
struct TimingSpan {
  std::string_view name;  // static text
};
struct TimingReport {
  bool print = false;
};

struct SpanStats {
  std::string_view name;
  std::uint64_t count = 0;
  timing::Duration min;
  timing::Duration max;
  timing::Duration total;
};
using SpanList = absl::InlinedVector<SpanStats, 4>;

// total / count as a duration (through a 32-bit float of seconds); zero when count is 0.
timing::Duration span_average(const SpanStats& stats);
// Milliseconds as a 32-bit float, rounded to whole microseconds, in the shortest form that reads back ("0.052").
std::string format_millis(timing::Duration duration);
// The printed table: one line per span, then the cumulative line.
std::string format_report(const SpanList& spans);

class DebugTiming {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<timing::ClockSource>>;
  static constexpr auto handlers() {
    return framework::handlers(&DebugTiming::on_cycle_start, &DebugTiming::on_span, &DebugTiming::on_report);
  }

  explicit DebugTiming(Dependencies deps);

  void on_cycle_start(const TimingCycleStart&);
  void on_span(const TimingSpan& span);
  void on_report(const TimingReport& report);

  // The last publication.
  const SpanList& report_spans() const { return report_spans_; }
  const SpanList& previous_spans() const { return previous_spans_; }
  std::uint8_t cycles_until_report() const { return cycles_until_report_; }

 private:
  void close_span(std::optional<std::string_view> next);
  void record(std::string_view name, timing::Duration elapsed);

  std::shared_ptr<const timing::Clock> clock_;
  timing::Instant last_mark_;
  SpanList report_spans_;
  SpanList previous_spans_;
  SpanList current_spans_;
  std::size_t cursor_ = 0;
  std::optional<std::string_view> current_span_;
  std::uint8_t cycles_until_report_ = kTimingReportPeriod;
  std::uint8_t report_period_ = kTimingReportPeriod;
};

}  // namespace debug
