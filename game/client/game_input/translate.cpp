/*
 * Turns tagged SDL window events into the action layer's inputs. translate_input picks a branch by
 * the event's tag and SDL type together, then maps a key through key_of, a mouse button through
 * its own switch, or the wheel's two axes to a value. An event that fits no branch and a key
 * without a mapping give an empty result silently, while an unknown mouse button is also named on
 * standard output with the help of unparsed_button_name. No state is kept between calls, so
 * telling a fresh press from a repeat is left to the caller.
 */
#include "game/client/game_input/translate.h"

#include <cstdio>

namespace client::game_input {

std::optional<Key> key_of(SDL_Scancode scancode) {
  // The runs are mapped by offset, so the Key enumerators must be consecutive and in SDL's order:
  // C is 2 past SDL_SCANCODE_A and becomes kKeyA + 2. An enumerator put inside such a run would
  // shift the keys after it.
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
    return static_cast<Key>(static_cast<int>(Key::kKeyA) + (scancode - SDL_SCANCODE_A));
  // SDL orders the digit row 1 ... 9, 0.
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9)
    return static_cast<Key>(static_cast<int>(Key::kDigit1) + (scancode - SDL_SCANCODE_1));
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12)
    return static_cast<Key>(static_cast<int>(Key::kF1) + (scancode - SDL_SCANCODE_F1));
  // SDL's codes for F13 to F24 do not follow F12 directly. Print Screen, the arrows and the keypad
  // lie between, so one range from F1 to F24 would catch those keys too.
  if (scancode >= SDL_SCANCODE_F13 && scancode <= SDL_SCANCODE_F24)
    return static_cast<Key>(static_cast<int>(Key::kF13) + (scancode - SDL_SCANCODE_F13));
  // SDL puts keypad 0 after keypad 9, so it falls outside this run and has its own case below.
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9)
    return static_cast<Key>(static_cast<int>(Key::kNumpad1) + (scancode - SDL_SCANCODE_KP_1));
  switch (scancode) {
    case SDL_SCANCODE_0: return Key::kDigit0;
    case SDL_SCANCODE_ESCAPE: return Key::kEscape;
    case SDL_SCANCODE_NUMLOCKCLEAR: return Key::kNumLock;
    case SDL_SCANCODE_KP_0: return Key::kNumpad0;
    case SDL_SCANCODE_KP_PLUS: return Key::kNumpadAdd;
    case SDL_SCANCODE_KP_MINUS: return Key::kNumpadSubtract;
    case SDL_SCANCODE_KP_MULTIPLY: return Key::kNumpadMultiply;
    case SDL_SCANCODE_KP_DIVIDE: return Key::kNumpadDivide;
    case SDL_SCANCODE_KP_ENTER: return Key::kNumpadEnter;
    case SDL_SCANCODE_PRINTSCREEN: return Key::kPrintScreen;
    case SDL_SCANCODE_SCROLLLOCK: return Key::kScrollLock;
    case SDL_SCANCODE_PAUSE: return Key::kPause;
    case SDL_SCANCODE_INSERT: return Key::kInsert;
    case SDL_SCANCODE_HOME: return Key::kHome;
    case SDL_SCANCODE_DELETE: return Key::kDelete;
    case SDL_SCANCODE_END: return Key::kEnd;
    case SDL_SCANCODE_PAGEUP: return Key::kPageUp;
    case SDL_SCANCODE_PAGEDOWN: return Key::kPageDown;
    case SDL_SCANCODE_LEFT: return Key::kArrowLeft;
    case SDL_SCANCODE_RIGHT: return Key::kArrowRight;
    case SDL_SCANCODE_UP: return Key::kArrowUp;
    case SDL_SCANCODE_DOWN: return Key::kArrowDown;
    case SDL_SCANCODE_GRAVE: return Key::kBackquote;
    case SDL_SCANCODE_BACKSPACE: return Key::kBackspace;
    case SDL_SCANCODE_TAB: return Key::kTab;
    case SDL_SCANCODE_CAPSLOCK: return Key::kCapsLock;
    case SDL_SCANCODE_RETURN: return Key::kEnter;
    case SDL_SCANCODE_SPACE: return Key::kSpace;
    case SDL_SCANCODE_LALT: return Key::kAltLeft;
    case SDL_SCANCODE_RALT: return Key::kAltRight;
    case SDL_SCANCODE_LSHIFT: return Key::kShiftLeft;
    case SDL_SCANCODE_RSHIFT: return Key::kShiftRight;
    case SDL_SCANCODE_LCTRL: return Key::kControlLeft;
    case SDL_SCANCODE_RCTRL: return Key::kControlRight;
    case SDL_SCANCODE_LGUI: return Key::kMetaLeft;
    case SDL_SCANCODE_RGUI: return Key::kMetaRight;
    case SDL_SCANCODE_MINUS: return Key::kMinus;
    case SDL_SCANCODE_EQUALS: return Key::kEqual;
    case SDL_SCANCODE_LEFTBRACKET: return Key::kBracketLeft;
    case SDL_SCANCODE_RIGHTBRACKET: return Key::kBracketRight;
    case SDL_SCANCODE_BACKSLASH: return Key::kBackslash;
    case SDL_SCANCODE_APOSTROPHE: return Key::kQuote;
    case SDL_SCANCODE_COMMA: return Key::kComma;
    case SDL_SCANCODE_PERIOD: return Key::kPeriod;
    case SDL_SCANCODE_SLASH: return Key::kSlash;
    default: return std::nullopt;
  }
}

std::optional<std::string> unparsed_button_name(std::uint8_t sdl_button) {
  switch (sdl_button) {
    // No name for the buttons translate_input handles itself. Its switch must keep the same three,
    // because the default branch there dereferences this result.
    case SDL_BUTTON_LEFT:
    case SDL_BUTTON_MIDDLE:
    case SDL_BUTTON_RIGHT:
      return std::nullopt;
    case SDL_BUTTON_X1:
      return "Back";
    case SDL_BUTTON_X2:
      return "Forward";
    default:
      // std::to_string takes the button as an int, so 7 gives Other(7) and not a character.
      return "Other(" + std::to_string(sdl_button) + ")";
  }
}

std::optional<TranslatedInput> translate_input(const hal::PlatformEvent& event) {
  using P = hal::PlatformEvent;
  const SDL_Event& sdl = event.sdl;
  // Tag and SDL type must agree: a key-down tag carrying SDL_KEYUP matches neither half and falls
  // through to the empty result at the end.
  if ((event.tag == P::kKeyboardInputFirst && sdl.type == SDL_KEYDOWN) ||
      (event.tag == P::kKeyboardInputFirst + 1 && sdl.type == SDL_KEYUP)) {
    const std::optional<Key> key = key_of(sdl.key.keysym.scancode);
    if (!key) return std::nullopt;
    // A repeated key-down is handed over like the first.
    return TranslatedInput{Device::keyboard(), Input::key(*key),
                           sdl.type == SDL_KEYDOWN ? InputChange::pressed() : InputChange::released()};
  }
  if (event.tag == P::kMouseInput && (sdl.type == SDL_MOUSEBUTTONDOWN || sdl.type == SDL_MOUSEBUTTONUP)) {
    const InputChange change = sdl.type == SDL_MOUSEBUTTONDOWN ? InputChange::pressed() : InputChange::released();
    switch (sdl.button.button) {
      case SDL_BUTTON_LEFT:
        return TranslatedInput{Device::mouse(), Input::mouse(MouseButton::kLeft), change};
      case SDL_BUTTON_MIDDLE:
        return TranslatedInput{Device::mouse(), Input::mouse(MouseButton::kMiddle), change};
      case SDL_BUTTON_RIGHT:
        return TranslatedInput{Device::mouse(), Input::mouse(MouseButton::kRight), change};
      default: {
        const std::string line = "ERROR failed to parse button id " + *unparsed_button_name(sdl.button.button) + "\n";
        std::fputs(line.c_str(), stdout);
        // Flushed at once, since standard output to a pipe or file is usually buffered in blocks
        // and the line would otherwise show late.
        std::fflush(stdout);
        return std::nullopt;
      }
    }
  }
  if (event.tag == P::kMouseWheel && sdl.type == SDL_MOUSEWHEEL) {
    // SDL reports the wheel in lines; a flipped wheel (natural scrolling) is turned back.
    const float sign = sdl.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
    // The sign goes on both axes, so a flipped wheel reporting (0.5, -2) becomes (-0.5, 2).
    return TranslatedInput{Device::mouse(), Input::wheel(),
                           InputChange::value(sign * sdl.wheel.preciseX, sign * sdl.wheel.preciseY)};
  }
  return std::nullopt;
}

}  // namespace client::game_input
