#pragma once
// The server's world date-time and its fixed step. WorldClock holds the time (read it by borrowing WorldClock
// shared); WorldTimeStep advances it by 1.2 s on every AdvanceWorldTime, which the server's tick handler raises
// first thing on every tick, so a world day passes in 72,000 ticks (30 minutes at 25 ms). Both run on the server
// only: a client receives the time as SetTime messages and never keeps a clock of its own.

#include "framework/context.h"
#include "game/network/codec/date_time.h"
#include "game/network/codec/messages.h"
#include "game/timing/world/date_arithmetic.h"

namespace timing::world {

namespace on {
struct AdvanceWorldTime {};
// After every step; the server network sends the time to every player as SetTime.
struct WorldTimeChanged {
  DateTime time;
};
}  // namespace on

inline constexpr const char* kWorldTimeOverflow = "`NaiveDateTime + TimeDelta` overflowed";

// 1970-01-01 09:00:00.
inline constexpr DateTime kWorldStart{1970, 1, 1, 9 * 3600, 0};

class WorldClock {
 public:
  static constexpr auto handlers() { return framework::handlers(&WorldClock::on_set_time); }

  // SetTime raised in the server's own context. The server network never turns a client's SetTime into this
  // event: the time is the server's alone.
  void on_set_time(const on::SetTime& set) { time_ = set.time; }

  const DateTime& time() const { return time_; }

 private:
  friend class WorldTimeStep;
  DateTime time_ = kWorldStart;
};

class WorldTimeStep {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<WorldClock>>;
  static constexpr auto handlers() { return framework::handlers(&WorldTimeStep::on_advance_world_time); }

  static constexpr TimeDelta kStep{1, 200'000'000};

  WorldTimeStep(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps) {}

  // Stops with "`NaiveDateTime + TimeDelta` overflowed" when the time would leave the representable years.
  void on_advance_world_time(const on::AdvanceWorldTime&);

  const TimeDelta& step() const { return step_; }

 private:
  framework::ContextHandle context_;
  TimeDelta step_ = kStep;
  Dependencies deps_;
};

}  // namespace timing::world
