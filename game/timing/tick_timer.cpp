#include "game/timing/tick_timer.h"

#include "base/log.h"

namespace timing {

TickTimer::TickTimer(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {
  const Instant now = deps_.get<ClockSource>()->now();
  // Handled as soon as the context runs.
  context_.raise(Tick{});
  auto time = deps_.get_mut<FrameTime>();
  time->instant = now;
  time->delta = kInitialInterval;
  last_ = now;
}

void TickTimer::on_update_timers(const UpdateTimers&) {
  const Instant now = deps_.get<ClockSource>()->now();
  const Instant next = last_ + interval_;
  if (next >= now) return;
  // A long stall (a debugger, a suspended machine) would otherwise replay every missed tick back to back, each
  // one doing a full tick's work: one tick now stands for all of them.
  if (now.saturating_since(next) > kMaxCatchUp) {
    const unsigned __int128 behind = now.saturating_since(last_).as_nanos();
    const unsigned __int128 step = interval_.as_nanos();
    const unsigned __int128 due = step == 0 ? 1 : behind / step;
    const unsigned __int128 skipped = due > 1 ? due - 1 : 0;
    logging::warn("server", "The server fell {} tick(s) behind; skipping them.",
                  skipped > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(skipped));
    tick(now);
    return;
  }
  tick(next);
}

void TickTimer::tick(Instant at) {
  last_ = at;
  ++tick_count_;
  context_.raise(Tick{});
  auto time = deps_.get_mut<FrameTime>();
  time->instant = at;
  time->delta = interval_;
}

}  // namespace timing
