/*
 * Turns clock readings into statistics per name. Opening a span closes the one before it, so the
 * single mark last_mark_ is both the end of one span and the start of the next, and the report
 * request closes the last one. Closed spans gather in current_spans_, taking over their history
 * from previous_spans_; the two lists swap at each report until the countdown reaches 0, when the
 * history is published and starts afresh.
 */
#include "game/debug/debug_timing.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace debug {

namespace {

timing::Duration saturating_add(timing::Duration a, timing::Duration b) {
  // The sum is taken in 128-bit nanoseconds, so it cannot wrap before it is compared with the
  // largest duration.
  const unsigned __int128 sum = a.as_nanos() + b.as_nanos();
  if (sum > timing::Duration::max().as_nanos()) return timing::Duration::max();
  return {static_cast<std::uint64_t>(sum / timing::kNanosPerSecond),
          static_cast<std::uint32_t>(sum % timing::kNanosPerSecond)};
}

void merge(SpanStats& stats, timing::Duration elapsed) {
  stats.count += 1;
  stats.min = std::min(stats.min, elapsed);
  stats.max = std::max(stats.max, elapsed);
  stats.total = saturating_add(stats.total, elapsed);
}

timing::Duration from_secs_f32(float secs) {
  // Written as a negation so that a value that is not a number gives zero too, like zero and
  // negative ones.
  if (!(secs > 0.0f)) return timing::Duration::zero();
  const double value = static_cast<double>(secs);
  const double whole = std::floor(value);
  // As a double this limit is 2^64; whole seconds from there on do not fit the 64-bit conversion
  // below.
  if (whole >= 18446744073709551615.0) return timing::Duration::max();
  auto nanos = static_cast<std::uint32_t>(std::llround((value - whole) * 1e9));
  auto seconds = static_cast<std::uint64_t>(whole);
  if (nanos >= timing::kNanosPerSecond) {
    nanos -= timing::kNanosPerSecond;
    seconds += 1;
  }
  return {seconds, nanos};
}

}  // namespace

timing::Duration span_average(const SpanStats& stats) {
  if (stats.count == 0) return timing::Duration::zero();
  return from_secs_f32(stats.total.as_secs_f32() * (1.0f / static_cast<float>(stats.count)));
}

std::string format_millis(timing::Duration duration) {
  const double micros = std::round(duration.as_secs_f64() * 1'000'000.0);  // half away from zero
  const float millis = static_cast<float>(micros / 1000.0);
  return fmt::format("{}", millis);  // fmt writes the shortest form that reads back as the same float
}

std::string format_report(const SpanList& spans) {
  std::string text;
  timing::Duration avg_sum, min_sum, max_sum;
  std::uint64_t count_sum = 0;
  for (const SpanStats& stats : spans) {
    const timing::Duration average = span_average(stats);
    fmt::format_to(std::back_inserter(text), "cycle: {} | avg (ms): {} | min (ms): {} | max (ms): {} | cnt: {}\n",
                   stats.name, format_millis(average), format_millis(stats.min), format_millis(stats.max),
                   stats.count);
    // The cumulative average adds up the averages of the names and does not divide by the summed
    // count: averages of 2 and 1 ms give 3 ms.
    avg_sum = saturating_add(avg_sum, average);
    min_sum = saturating_add(min_sum, stats.min);
    max_sum = saturating_add(max_sum, stats.max);
    count_sum += stats.count;
  }
  fmt::format_to(std::back_inserter(text), "cumulative | avg (ms): {} | min (ms): {} | max (ms): {} | cnt: {}\n",
                 format_millis(avg_sum), format_millis(min_sum), format_millis(max_sum), count_sum);
  return text;
}

DebugTiming::DebugTiming(Dependencies deps)
    : clock_(deps.get<timing::ClockSource>()->clock()), last_mark_(clock_->now()) {}

void DebugTiming::on_cycle_start(const TimingCycleStart&) { last_mark_ = clock_->now(); }

void DebugTiming::on_span(const TimingSpan& span) { close_span(span.name); }

void DebugTiming::close_span(std::optional<std::string_view> next) {
  const std::optional<std::string_view> closed = std::exchange(current_span_, next);
  // With no span open the mark stays where it is, so the time between the cycle's start and its
  // first span counts towards that span.
  if (!closed) return;
  const timing::Instant now = clock_->now();
  const timing::Duration elapsed = now.saturating_since(last_mark_);  // zero when the clock went backwards
  last_mark_ = now;
  record(*closed, elapsed);
}

void DebugTiming::record(std::string_view name, timing::Duration elapsed) {
  if (!current_spans_.empty() && current_spans_.back().name == name) {
    merge(current_spans_.back(), elapsed);
    return;
  }
  // The search starts behind the last match, so a steady order hits at once. A match further on
  // skips the entries before it for the rest of the cycle.
  for (std::size_t j = cursor_; j < previous_spans_.size(); ++j) {
    if (previous_spans_[j].name != name) continue;
    current_spans_.push_back(previous_spans_[j]);
    merge(current_spans_.back(), elapsed);
    cursor_ = j + 1;
    return;
  }
  // A name without history starts with this one span as its minimum, maximum and total.
  current_spans_.push_back(SpanStats{name, 1, elapsed, elapsed, elapsed});
}

void DebugTiming::on_report(const TimingReport& report) {
  close_span(std::nullopt);
  last_mark_ = clock_->now();
  if (cycles_until_report_ != 0) {
    std::swap(previous_spans_, current_spans_);
    current_spans_.clear();
    cursor_ = 0;
    --cycles_until_report_;
    return;
  }
  // previous_spans_ holds the history up to the cycle before; the spans of the cycle ending now
  // are dropped.
  std::swap(previous_spans_, report_spans_);
  previous_spans_.clear();
  current_spans_.clear();
  cursor_ = 0;
  cycles_until_report_ = report_period_;
  if (!report.print) return;
  logging::info(kLogTarget, "\n{}", format_report(report_spans_));
}

}  // namespace debug
