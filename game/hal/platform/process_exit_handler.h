#pragma once
// Small systems of the client's start-up batch: the one that ends the process when the window is closed, and the
// one that keeps a window without a drawable surface from spinning the loop.

#include <chrono>
#include <functional>

#include "framework/context.h"
#include "game/hal/platform/platform_event.h"

namespace hal {

// On a close request (tag 7) the process ends at once with status 0, after the log sinks are flushed. It never
// runs static destructors (std::exit would): detached workers and a hosted server thread may still be running and
// would find their globals destroyed under them.
class ProcessExitHandler {
 public:
  static constexpr auto handlers() { return framework::handlers(&ProcessExitHandler::on_platform_event); }

  void on_platform_event(const PlatformEvent& event) const;
};

// Sleeps the main thread 5 ms for every skipped frame.
class FrameThrottle {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;
  static constexpr std::chrono::nanoseconds kSkippedFrameSleep = std::chrono::milliseconds(5);

  static constexpr auto handlers() { return framework::handlers(&FrameThrottle::on_frame_skipped); }

  FrameThrottle();

  // Tests record the request instead of sleeping.
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  void on_frame_skipped(const FrameSkipped&) const { sleeper_(kSkippedFrameSleep); }

 private:
  Sleeper sleeper_;
};

}  // namespace hal
