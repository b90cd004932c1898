#pragma once
// The SDL event loop in polling mode: every iteration delivers a new-events notice (cause "initial" first, then
// "polling"), every pending SDL event in order, and one redraw request when one was asked for. It never waits.
// Only one loop per process, created on the main thread.

#include <SDL2/SDL_events.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/platform/platform_event.h"

namespace hal {

class EventLoop {
 public:
  // Returns true to end the loop after the current iteration.
  using Handler = std::function<bool(const PlatformEvent&, const WindowTarget&)>;
  using GamepadSink = std::function<void(const SDL_Event&)>;

  // Initialises SDL's video part. Refused off the main thread, when a loop was created before, and when the video
  // part does not start (the reason then led by what to do when no display was there).
  static base::Result<std::unique_ptr<EventLoop>, std::string> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // One iteration; true when the handler asked to exit.
  bool run_once(const Handler& handler);
  // Iterations until the handler asks to exit.
  void run(const Handler& handler);

  void request_redraw() { redraw_requested_ = true; }
  // Controller and joystick events go here (kept in order); with no sink they are dropped.
  void set_gamepad_sink(GamepadSink sink) { gamepad_sink_ = std::move(sink); }
  const WindowTarget& target() const { return target_; }
  // The window whose size changes are reported in physical pixels.
  void set_window(SDL_Window* window) { window_ = window; }

 private:
  EventLoop();
  bool deliver(const PlatformEvent& event, const Handler& handler);

  WindowTarget target_;
  bool first_iteration_ = true;
  bool redraw_requested_ = false;
  GamepadSink gamepad_sink_;
  SDL_Window* window_ = nullptr;
};

}  // namespace hal
