#pragma once
// The client's frame clock: one FrameTick per redraw request, and the time between the last two.

#include <cstdint>

#include "framework/context.h"
#include "game/hal/platform/platform_event.h"
#include "game/timing/frame_time.h"

namespace timing {

class FrameTimer {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<ClockSource>, framework::Mutable<FrameTime>>;
  static constexpr auto handlers() { return framework::handlers(&FrameTimer::on_platform_event); }

  // FrameTime's step is the largest duration until the first redraw; nothing reads it before the first FrameTick.
  FrameTimer(framework::ContextHandle context, Dependencies deps);

  void on_platform_event(const hal::PlatformEvent& event);

  std::uint64_t frame_count() const { return frame_count_; }
  Instant created() const { return created_; }
  Instant last() const { return last_; }
  // The duration of the last frame (zero when the clock went backwards).
  Duration delta() const { return delta_; }

 private:
  std::uint64_t frame_count_ = 0;
  framework::ContextHandle context_;
  Dependencies deps_;
  Instant created_;
  Instant last_;
  Duration delta_;
};

}  // namespace timing
