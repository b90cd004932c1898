#pragma once
// The GUI's input from the window: window platform events accumulate here between two GUI frames and are handed to
// the toolkit when the next frame begins. Loop and device events (raw motion among them) are no GUI input.
//
// Positions are the window shell's logical coordinates, which are the GUI's points: the GUI lays out in points and
// paints at pixels per point = the window's scale factor. A press and release between two frames still reaches the
// GUI as one frame held.
//
// While the game has the pointer locked, the window shell keeps moving a hidden pointer with the motion, and the
// buttons are the game's (destroy, build): the GUI then has no pointer (off-screen) and gets no button or wheel, so
// a locked click can never press a button that the hidden pointer happens to lie over. Freeing the pointer gives the
// GUI the shell's pointer position again.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "game/client/graphics/render_encoder.h"
#include "game/hal/platform/platform_event.h"

namespace graphics::ui_overlay {

// Whether a platform event belongs to the window (the kinds before the loop's own).
bool is_window_event(const hal::PlatformEvent& event);

class GuiInput {
 public:
  static constexpr std::size_t kKeys = 512;
  static constexpr std::size_t kButtons = 5;

  GuiInput();

  // The toolkit's key table for the window shell's scan codes (the toolkit's legacy key input).
  static void configure(ImGuiIO& io);

  // Gathers one window event; others are ignored (false).
  bool accept(const hal::PlatformEvent& event);
  // Whether the game holds the pointer locked. Locking lets go of the buttons held and drops the presses gathered.
  void set_pointer_locked(bool locked);
  // Hands everything gathered since the last call to `io`, with the display of a `window` pixels large at
  // `pixels_per_point`, and the time since the last call.
  void apply(ImGuiIO& io, WindowSize window, float pixels_per_point);

 private:
  std::chrono::steady_clock::time_point last_;
  ImVec2 pointer_;  // the shell's latest pointer position, hidden or not
  bool pointer_locked_ = false;
  std::array<bool, kButtons> held_{};
  std::array<bool, kButtons> pressed_{};
  float wheel_ = 0.0f;
  float wheel_horizontal_ = 0.0f;
  std::array<bool, kKeys> keys_held_{};
  std::array<bool, kKeys> keys_pressed_{};
  std::uint16_t modifiers_ = 0;
  std::string characters_;
  std::vector<bool> focus_;
};

}  // namespace graphics::ui_overlay
