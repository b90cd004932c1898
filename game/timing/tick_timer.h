#pragma once
// The server's tick clock: a Tick at construction and one per elapsed interval, checked on every UpdateTimers.

#include <cstdint>

#include "framework/context.h"
#include "game/timing/frame_time.h"

namespace timing {

class TickTimer {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<ClockSource>, framework::Mutable<FrameTime>>;
  static constexpr auto handlers() {
    return framework::handlers(&TickTimer::on_update_timers, &TickTimer::on_set_tick_interval);
  }

  static constexpr Duration kInitialInterval = Duration::from_secs(1);
  // A server that falls further behind than this skips the missed ticks instead of replaying them back to back.
  static constexpr Duration kMaxCatchUp = Duration::from_secs(1);

  TickTimer(framework::ContextHandle context, Dependencies deps);

  void on_update_timers(const UpdateTimers&);
  void on_set_tick_interval(const SetTickInterval& set) { interval_ = set.interval; }

  std::uint64_t tick_count() const { return tick_count_; }
  // The nominal instant of the last tick.
  Instant last() const { return last_; }
  Duration interval() const { return interval_; }

 private:
  void tick(Instant at);

  std::uint64_t tick_count_ = 0;
  framework::ContextHandle context_;
  Dependencies deps_;
  Instant last_;
  Duration interval_ = kInitialInterval;
};

}  // namespace timing
