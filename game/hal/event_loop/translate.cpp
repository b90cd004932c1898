/*
 * Maps SDL events to the tags of the platform's own event records, without touching any state. The
 * type picks the tag, a window event is told apart further by its sub-type, and the SDL record
 * travels along so that receivers can read the details. Events with no counterpart give an empty
 * list, which the loop passes over.
 */
#include "game/hal/event_loop/translate.h"

namespace hal {

bool is_gamepad_event(const SDL_Event& event) {
  // Relies on SDL's numbering, which puts the joystick and game controller types together just
  // below the finger events. The upper bound is excluded, so SDL_FINGERDOWN itself is not a
  // gamepad event.
  return (event.type >= SDL_JOYAXISMOTION && event.type < SDL_FINGERDOWN);
}

std::vector<PlatformEvent> translate_event(const SDL_Event& event, int pixel_width, int pixel_height) {
  using P = PlatformEvent;
  switch (event.type) {
    case SDL_KEYDOWN:
      return {P(P::kKeyboardInputFirst, event)};
    case SDL_KEYUP:
      // The four keyboard tags are consecutive: key down, key up, text input and text editing are
      // 0 to 3.
      return {P(P::kKeyboardInputFirst + 1, event)};
    case SDL_TEXTINPUT:
      return {P(P::kKeyboardInputFirst + 2, event)};
    case SDL_TEXTEDITING:
      return {P(P::kKeyboardInputLast, event)};
    case SDL_QUIT:  // also what SDL raises on SIGINT and SIGTERM
      return {P(P::kCloseRequested, event)};
    case SDL_MOUSEMOTION:
      // The order is fixed: the pointer position first, then the raw motion. Both carry the same
      // SDL record, one being read for x and y and the other for xrel and yrel.
      return {P(P::kCursorMoved, event), P(P::kDeviceEvent, event)};
    case SDL_MOUSEWHEEL:
      return {P(P::kMouseWheel, event)};
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      // Press and release share one tag; the state in the SDL record tells them apart.
      return {P(P::kMouseInput, event)};
    case SDL_DROPFILE:
      return {P(P::kDroppedFile, event)};
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          P resized(P::kResized, event);
          // SDL gives this size in window units, which differ from pixels on a scaled display.
          // Only the copy in the platform event is overwritten; the caller's SDL event stays as it
          // was.
          resized.sdl.window.data1 = pixel_width;
          resized.sdl.window.data2 = pixel_height;
          return {resized};
        }
        case SDL_WINDOWEVENT_MOVED:
          return {P(P::kMoved, event)};
        case SDL_WINDOWEVENT_CLOSE:
          return {P(P::kCloseRequested, event)};
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
          // Gaining and losing focus share a tag too, so a receiver has to look at the window
          // sub-type in the record.
          return {P(P::kFocused, event)};
        case SDL_WINDOWEVENT_ENTER:
          return {P(P::kCursorEntered, event)};
        case SDL_WINDOWEVENT_LEAVE:
          return {P(P::kCursorLeft, event)};
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
          return {P(P::kScaleFactorChanged, event)};
        default:
          return {};
      }
    default:
      return {};
  }
}

}  // namespace hal
