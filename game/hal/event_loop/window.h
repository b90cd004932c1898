#pragma once
// The program's one window as the platform systems use it. The SDL window (game/hal/windowing) is the real one;
// tests use fakes.

#include <cstdint>
#include <string>

struct SDL_Window;

namespace hal {

class Window {
 public:
  virtual ~Window() = default;

  virtual bool is_fullscreen() const = 0;
  // Borderless fullscreen on the window's monitor, or windowed.
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_visible(bool visible) = 0;
  // Confines (and hides, with unclamped relative motion) or frees the pointer. False when the platform refused.
  virtual bool set_grab(bool grab) = 0;
  virtual void set_cursor_visible(bool visible) = 0;
  // Client-area coordinates; failures are ignored.
  virtual void warp_pointer(std::int32_t x, std::int32_t y) = 0;
  // The loop delivers one redraw request (tag 30) at the end of its next iteration.
  virtual void request_redraw() = 0;
  // The client area in physical pixels.
  virtual void size_in_pixels(std::uint32_t& width, std::uint32_t& height) const = 0;
  // Physical pixels per logical one.
  virtual float scale_factor() const = 0;
  // The refresh rate of the display the window is on, in hertz; 0 when the display does not say.
  virtual std::uint32_t refresh_hz() const { return 0; }
  // Null for a window with no SDL window behind it.
  virtual SDL_Window* sdl_window() const = 0;
};

}  // namespace hal
