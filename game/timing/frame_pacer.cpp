#include "game/timing/frame_pacer.h"

#include <chrono>
#include <thread>
#include <utility>

namespace timing {

void sleep_for(Duration duration) {
  std::this_thread::sleep_for(std::chrono::seconds(duration.secs) + std::chrono::nanoseconds(duration.nanos));
}

FramePacer::FramePacer(std::shared_ptr<const Clock> clock, Sleeper sleeper)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

void FramePacer::pace(Duration interval) {
  const Instant now = clock_->now();
  const std::optional<Instant> due = last_ ? last_->checked_add(interval) : std::nullopt;
  if (interval.is_zero() || !due) {
    last_ = now;
    return;
  }
  if (now < *due) {
    sleeper_(*due - now);
    last_ = *due;
    return;
  }
  // Late by less than an interval: the schedule holds. Later than that: it starts again from this frame.
  const std::optional<Instant> following = due->checked_add(interval);
  last_ = following && now < *following ? *due : now;
}

}  // namespace timing
