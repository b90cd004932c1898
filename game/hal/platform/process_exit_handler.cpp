/*
 * Flushes the log before _Exit, which skips atexit handlers, and gives the throttle a default
 * sleeper that blocks the calling thread.
 */
#include "game/hal/platform/process_exit_handler.h"

#include <cstdlib>
#include <thread>

#include "base/log.h"

namespace hal {

void ProcessExitHandler::on_platform_event(const PlatformEvent& event) const {
  if (event.tag != PlatformEvent::kCloseRequested) return;
  logging::flush();
  std::_Exit(0);
}

FrameThrottle::FrameThrottle() : sleeper_([](std::chrono::nanoseconds time) { std::this_thread::sleep_for(time); }) {}

}  // namespace hal
