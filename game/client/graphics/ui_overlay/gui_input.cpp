/*
 * Collects window events between GUI frames and turns them into the state ImGui polls once per
 * frame. Each event updates either a lasting state (what is held, where the pointer is) or a
 * gathered one (presses, wheel travel, text, focus changes). Applying copies both into the ImGuiIO
 * and clears only the gathered part, so it belongs once before each new frame. The key table has
 * to be set on the same ImGuiIO, because keys are reported by SDL scan code. Nothing is locked, so
 * calls must not overlap.
 */
#include "game/client/graphics/ui_overlay/gui_input.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include <SDL2/SDL_keyboard.h>

namespace graphics::ui_overlay {

// Relies on the numeric order of the tags: a kind added at or after kNewEvents is not taken as a
// window event.
bool is_window_event(const hal::PlatformEvent& event) { return event.tag < hal::PlatformEvent::kNewEvents; }

namespace {

// The shell's button numbers (left, middle, right, first and second extra) as the GUI's (left, right, middle, ...).
int button_index(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    case SDL_BUTTON_X1:
      return 3;
    case SDL_BUTTON_X2:
      return 4;
    default:
      // No GUI button matches; accept drops the event instead of indexing its arrays with it.
      return -1;
  }
}

}  // namespace

// ImGui reads -FLT_MAX as no mouse, so nothing is hovered until the first motion event arrives.
GuiInput::GuiInput() : last_(std::chrono::steady_clock::now()), pointer_(-FLT_MAX, -FLT_MAX) {}

void GuiInput::configure(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
  io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
  io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
  io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
  io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
  io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
  io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
  io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
  io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
  io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
  io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
  io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

// True means that the event was a window event, not that it changed anything: kinds without a case
// return true as well.
bool GuiInput::accept(const hal::PlatformEvent& event) {
  using P = hal::PlatformEvent;
  if (!is_window_event(event)) return false;
  const SDL_Event& sdl = event.sdl;
  switch (event.tag) {
    case P::kKeyboardInputFirst:
    case P::kKeyboardInputFirst + 1: {
      // The tag and the SDL type are both checked, since reading the wrong member of the SDL_Event
      // union would give meaningless values.
      if (sdl.type != SDL_KEYDOWN && sdl.type != SDL_KEYUP) break;
      const auto scancode = static_cast<std::size_t>(sdl.key.keysym.scancode);
      // Taken before the range check, so a key outside the table still updates the modifiers.
      modifiers_ = sdl.key.keysym.mod;
      if (scancode >= kKeys) break;  // outside the toolkit's table
      const bool down = sdl.type == SDL_KEYDOWN;
      keys_held_[scancode] = down;
      // Stays set after a release, until apply has shown the key down for one frame.
      if (down) keys_pressed_[scancode] = true;
      break;
    }
    case P::kKeyboardInputFirst + 2:
      // strnlen stops at the array's end should the text fill it without a terminator.
      if (sdl.type == SDL_TEXTINPUT) characters_.append(sdl.text.text, strnlen(sdl.text.text, sizeof sdl.text.text));
      break;
    case P::kCursorMoved:
      if (sdl.type == SDL_MOUSEMOTION) pointer_ = ImVec2(static_cast<float>(sdl.motion.x), static_cast<float>(sdl.motion.y));
      break;
    case P::kCursorLeft:
      pointer_ = ImVec2(-FLT_MAX, -FLT_MAX);
      break;
    case P::kMouseInput: {
      if (pointer_locked_ || (sdl.type != SDL_MOUSEBUTTONDOWN && sdl.type != SDL_MOUSEBUTTONUP)) break;
      const int index = button_index(sdl.button.button);
      if (index < 0) break;
      const bool down = sdl.type == SDL_MOUSEBUTTONDOWN;
      held_[static_cast<std::size_t>(index)] = down;
      if (down) pressed_[static_cast<std::size_t>(index)] = true;
      break;
    }
    case P::kMouseWheel: {
      if (pointer_locked_ || sdl.type != SDL_MOUSEWHEEL) break;
      // A flipped wheel reports reversed values, so y = 1 counts as -1 here.
      const float sign = sdl.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      wheel_ += sign * static_cast<float>(sdl.wheel.y);
      wheel_horizontal_ += sign * static_cast<float>(sdl.wheel.x);
      break;
    }
    case P::kFocused:
      if (sdl.type != SDL_WINDOWEVENT) break;
      focus_.push_back(sdl.window.event == SDL_WINDOWEVENT_FOCUS_GAINED);
      if (!focus_.back()) {  // the releases of what is held now go to another window
        held_.fill(false);
        keys_held_.fill(false);
        modifiers_ = 0;
      }
      break;
    default:
      break;
  }
  return true;
}

// Only the change from free to locked clears anything; repeating a lock does nothing, and held
// keys are left alone. Without the clearing a button held at that moment would stay down, because
// accept ignores its release while locked.
void GuiInput::set_pointer_locked(bool locked) {
  if (locked && !pointer_locked_) {
    // The releases of what is held now belong to the game; the GUI sees them let go with no pointer to click on.
    held_.fill(false);
    pressed_.fill(false);
    wheel_ = wheel_horizontal_ = 0.0f;
  }
  pointer_locked_ = locked;
}

void GuiInput::apply(ImGuiIO& io, WindowSize window, float pixels_per_point) {
  // Zero, negative and NaN scales fall back to 1, which keeps the divisions below finite. A window
  // of 2560 x 1440 at scale 2 becomes 1280 x 720 points.
  const float scale = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  io.DisplaySize = ImVec2(static_cast<float>(window.width) / scale, static_cast<float>(window.height) / scale);
  io.DisplayFramebufferScale = ImVec2(scale, scale);

  // The toolkit refuses a zero step; two frames in one clock tick get a microsecond.
  const auto now = std::chrono::steady_clock::now();
  io.DeltaTime = std::max(std::chrono::duration<float>(now - last_).count(), 1e-6f);
  last_ = now;

  // Replayed in order, so losing and regaining focus between two frames arrives as two events.
  for (const bool focused : focus_) io.AddFocusEvent(focused);
  focus_.clear();

  io.MousePos = pointer_locked_ ? ImVec2(-FLT_MAX, -FLT_MAX) : pointer_;
  for (std::size_t i = 0; i < kButtons; ++i) {
    // For a click that began and ended since the last call, held_ is false and pressed_ true: the
    // button reads down now and up on the next call.
    io.MouseDown[i] = held_[i] || pressed_[i];
    pressed_[i] = false;
  }
  // Added rather than assigned, because ImGui itself zeroes the wheel at the end of its frame.
  io.MouseWheel += wheel_;
  io.MouseWheelH += wheel_horizontal_;
  wheel_ = wheel_horizontal_ = 0.0f;

  for (std::size_t i = 0; i < kKeys; ++i) {
    io.KeysDown[i] = keys_held_[i] || keys_pressed_[i];
    keys_pressed_[i] = false;
  }
  io.KeyShift = (modifiers_ & KMOD_SHIFT) != 0;
  io.KeyCtrl = (modifiers_ & KMOD_CTRL) != 0;
  io.KeyAlt = (modifiers_ & KMOD_ALT) != 0;
  io.KeySuper = (modifiers_ & KMOD_GUI) != 0;

  if (!characters_.empty()) io.AddInputCharactersUTF8(characters_.c_str());
  characters_.clear();
}

}  // namespace graphics::ui_overlay
