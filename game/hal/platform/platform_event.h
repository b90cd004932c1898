#pragma once
// One event of the window shell, copied whole, as every system of the client reads it. The tag names the kind; the
// window shell's own record (SDL's event union) travels beside it unchanged, so a reader such as the GUI backend
// sees exactly what the shell produced. Only the record's headers are used here: nothing initialises SDL.

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <cstring>

namespace hal {

struct PlatformEvent {
  // Tags 4 to 30 are the window-event kinds in the shell's order; keyboard input takes 0-3 (its four sub-kinds).
  static constexpr std::uint16_t kKeyboardInputFirst = 0;
  static constexpr std::uint16_t kKeyboardInputLast = 3;
  static constexpr std::uint16_t kActivationTokenDone = 4;
  static constexpr std::uint16_t kResized = 5;
  static constexpr std::uint16_t kMoved = 6;
  static constexpr std::uint16_t kCloseRequested = 7;
  static constexpr std::uint16_t kDestroyed = 8;
  static constexpr std::uint16_t kDroppedFile = 9;
  static constexpr std::uint16_t kHoveredFile = 10;
  static constexpr std::uint16_t kHoveredFileCancelled = 11;
  static constexpr std::uint16_t kFocused = 12;
  static constexpr std::uint16_t kModifiersChanged = 14;
  static constexpr std::uint16_t kIme = 15;
  static constexpr std::uint16_t kCursorMoved = 16;
  static constexpr std::uint16_t kCursorEntered = 17;
  static constexpr std::uint16_t kCursorLeft = 18;
  static constexpr std::uint16_t kMouseWheel = 19;
  static constexpr std::uint16_t kMouseInput = 20;
  static constexpr std::uint16_t kTouchpadMagnify = 21;
  static constexpr std::uint16_t kSmartMagnify = 22;
  static constexpr std::uint16_t kTouchpadRotate = 23;
  static constexpr std::uint16_t kTouchpadPressure = 24;
  static constexpr std::uint16_t kAxisMotion = 25;
  static constexpr std::uint16_t kTouch = 26;
  static constexpr std::uint16_t kScaleFactorChanged = 27;
  static constexpr std::uint16_t kThemeChanged = 28;
  static constexpr std::uint16_t kOccluded = 29;
  static constexpr std::uint16_t kRedrawRequested = 30;
  // Loop-level kinds.
  static constexpr std::uint16_t kNewEvents = 31;
  static constexpr std::uint16_t kDeviceEvent = 33;
  static constexpr std::uint16_t kUserEvent = 34;
  static constexpr std::uint16_t kSuspended = 35;
  static constexpr std::uint16_t kResumed = 36;
  static constexpr std::uint16_t kAboutToWait = 37;
  static constexpr std::uint16_t kLoopExiting = 38;
  static constexpr std::uint16_t kMemoryWarning = 39;

  // Why the loop woke up (tag kNewEvents only).
  static constexpr std::uint64_t kCauseResumeTimeReached = 0;
  static constexpr std::uint64_t kCauseWaitCancelled = 1;
  static constexpr std::uint64_t kCausePoll = 2;
  static constexpr std::uint64_t kCauseInit = 3;

  std::uint16_t tag = 0;
  SDL_Event sdl;                  // the shell's record, whole; zero bytes for kinds the shell has no record of
  std::uint64_t start_cause = 0;  // tag kNewEvents only

  PlatformEvent() { std::memset(&sdl, 0, sizeof sdl); }
  PlatformEvent(std::uint16_t kind, const SDL_Event& record) : tag(kind) { std::memcpy(&sdl, &record, sizeof sdl); }

  // A kind that carries no data of the shell's (a redraw request, a close request).
  static PlatformEvent of(std::uint16_t kind) {
    PlatformEvent event;
    event.tag = kind;
    return event;
  }
  static PlatformEvent new_events(std::uint64_t cause) {
    PlatformEvent event = of(kNewEvents);
    event.start_cause = cause;
    return event;
  }

  bool is_keyboard_input() const { return tag <= kKeyboardInputLast; }
  // The loop dispatches on these: a resize, a redraw request, or the new-events notice of a polling iteration.
  bool dispatches() const {
    return tag == kResized || tag == kRedrawRequested || (tag == kNewEvents && start_cause == kCausePoll);
  }
};

// Raised by the window surface when a frame cannot be drawn (no surface texture: minimised, zero size).
struct FrameSkipped {};

}  // namespace hal
