/*
 * Answers a redraw request with one queued FrameTick and the step since the previous redraw, kept
 * both in the timer and in the shared FrameTime.
 */
#include "game/timing/frame_timer.h"

namespace timing {

FrameTimer::FrameTimer(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  const Instant now = deps_.get<ClockSource>()->now();
  {
    auto time = deps_.get_mut<FrameTime>();
    time->instant = now;
    time->delta = Duration::max();
  }
  created_ = last_ = now;
  delta_ = Duration::max();
}

void FrameTimer::on_platform_event(const hal::PlatformEvent& event) {
  if (event.tag != hal::PlatformEvent::kRedrawRequested) return;
  const Instant previous = last_;
  const Instant now = deps_.get<ClockSource>()->now();
  last_ = now;
  // Zero when the clock went backwards. last_ has moved back too, so the next step counts from
  // there.
  delta_ = now.saturating_since(previous);
  ++frame_count_;
  // Queued: every FrameTick handler sees the FrameTime written below.
  context_.raise(FrameTick{});
  auto time = deps_.get_mut<FrameTime>();
  time->instant = now;
  time->delta = delta_;
}

}  // namespace timing
