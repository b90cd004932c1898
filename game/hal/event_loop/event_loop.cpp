/*
 * Starts SDL video and turns its event queue into calls of the handler. An iteration sends the
 * new-events notice, drains the queue, routing controller events to the sink and translating the
 * rest, and ends with a redraw if one was requested. The handler's answers are gathered along the
 * way, so an exit request still lets the iteration finish.
 */
#include "game/hal/event_loop/event_loop.h"

#include <SDL2/SDL.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "game/hal/event_loop/translate.h"
#include "game/hal/platform/startup_failure.h"

namespace hal {
namespace {

std::atomic<bool> created{false};

// On Linux the main thread's id equals the process id.
bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace

base::Result<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  if (!on_main_thread()) return base::Err(std::string("Not on the main thread."));
  // The exchange tests and sets in one step, so only one call gets past it. A call from another
  // thread has already returned and does not use up the one permitted creation.
  if (created.exchange(true)) return base::Err(std::string("An event loop was created before."));
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    // Copied before the further SDL calls, which may replace SDL's error text.
    const std::string reason = SDL_GetError();
    const char* forced = SDL_getenv("SDL_VIDEODRIVER");
    std::vector<std::string> drivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) drivers.emplace_back(SDL_GetVideoDriver(i));
    return base::Err(explain_video_failure(forced != nullptr ? forced : "", drivers, reason));
  }
  return std::unique_ptr<EventLoop>(new EventLoop());
}

// The target points back at this object, which therefore has to stay at one address; the class is
// not copyable and create() hands it out on the heap.
EventLoop::EventLoop() { target_.loop = this; }
EventLoop::~EventLoop() = default;  // SDL stays up: windows may outlive the loop until the process ends

bool EventLoop::deliver(const PlatformEvent& event, const Handler& handler) { return handler(event, target_); }

bool EventLoop::run_once(const Handler& handler) {
  const std::uint64_t cause = first_iteration_ ? PlatformEvent::kCauseInit : PlatformEvent::kCausePoll;
  first_iteration_ = false;
  bool exit = deliver(PlatformEvent::new_events(cause), handler);
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) {
    if (is_gamepad_event(event)) {
      if (gamepad_sink_) gamepad_sink_(event);
      continue;
    }
    int width = 0;
    int height = 0;
    // Asked for at each event, so a size change is reported with the window's size at that moment.
    // Without a window both values stay zero.
    if (window_ != nullptr) SDL_GetWindowSizeInPixels(window_, &width, &height);
    for (const PlatformEvent& platform : translate_event(event, width, height))
      exit = deliver(platform, handler) || exit;
  }
  if (redraw_requested_) {
    // Cleared before delivery, so a redraw requested by the handler during this call is kept for
    // the next iteration.
    redraw_requested_ = false;
    exit = deliver(PlatformEvent::of(PlatformEvent::kRedrawRequested), handler) || exit;
  }
  return exit;
}

void EventLoop::run(const Handler& handler) {
  while (!run_once(handler)) {
  }
}

}  // namespace hal
