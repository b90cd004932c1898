/*
 * Puts the Window interface on top of one SDL window and keeps it in step with CursorState.
 * WindowBackend calls the builder stored in EventLoopTarget once, at construction; create_window
 * has the signature for that role and returns an SdlWindow already registered with the event loop.
 * Afterwards two events drive it: a cursor state change reapplies the whole state through
 * apply_cursor_state, and a position request moves the pointer.
 */
#include "game/hal/windowing/window_backend.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <limits>

#include "base/fatal.h"
#include "base/log.h"
#include "game/hal/event_loop/event_loop.h"
#include "game/hal/platform/startup_failure.h"

namespace hal::windowing {
namespace {

// Owns `window_` and destroys it. `loop_` is borrowed and may be null; when set, it must outlive
// this object, because the destructor still calls it.
class SdlWindow final : public Window {
 public:
  SdlWindow(SDL_Window* window, EventLoop* loop) : window_(window), loop_(loop) {}
  ~SdlWindow() override {
    // The loop lets go of the pointer before SDL frees the window, so it is not left holding a
    // destroyed one.
    if (loop_ != nullptr) loop_->set_window(nullptr);
    SDL_DestroyWindow(window_);
  }

  // SDL_WINDOW_FULLSCREEN_DESKTOP includes the SDL_WINDOW_FULLSCREEN bit, so this also recognises
  // the desktop mode that set_fullscreen asks for.
  bool is_fullscreen() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0; }
  void set_fullscreen(bool fullscreen) override {
    SDL_SetWindowFullscreen(window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
  void set_title(const std::string& title) override { SDL_SetWindowTitle(window_, title.c_str()); }
  void set_visible(bool visible) override {
    if (visible)
      SDL_ShowWindow(window_);
    else
      SDL_HideWindow(window_);
  }
  bool set_grab(bool grab) override {
    SDL_SetWindowMouseGrab(window_, grab ? SDL_TRUE : SDL_FALSE);
    // Relative mode: hidden pointer, motion not clamped at the window's edges.
    SDL_SetRelativeMouseMode(grab ? SDL_TRUE : SDL_FALSE);
    // SDL's grab setter returns nothing, so the state is read back. True means it now matches the
    // request, for a release as well as for a grab.
    return (SDL_GetWindowMouseGrab(window_) == SDL_TRUE) == grab;
  }
  void set_cursor_visible(bool visible) override { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }
  void warp_pointer(std::int32_t x, std::int32_t y) override { SDL_WarpMouseInWindow(window_, x, y); }
  void request_redraw() override {
    if (loop_ != nullptr) loop_->request_redraw();
  }
  void size_in_pixels(std::uint32_t& width, std::uint32_t& height) const override {
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    // A negative size would turn into a huge unsigned one, so it becomes 0.
    width = static_cast<std::uint32_t>(std::max(w, 0));
    height = static_cast<std::uint32_t>(std::max(h, 0));
  }
  // Physical width over logical width: 1920 over 960 gives 2.0. A logical width of 0 gives 1.0
  // instead of a division by zero.
  float scale_factor() const override {
    int logical = 0;
    int ignored = 0;
    int physical = 0;
    SDL_GetWindowSize(window_, &logical, &ignored);
    SDL_GetWindowSizeInPixels(window_, &physical, &ignored);
    return logical > 0 ? static_cast<float>(physical) / static_cast<float>(logical) : 1.0f;
  }
  // Returns 0 when the display or its rate is unknown, the value frame_interval_for replaces with
  // 60 Hz.
  std::uint32_t refresh_hz() const override {
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window_);
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate <= 0) return 0;
    return static_cast<std::uint32_t>(mode.refresh_rate);
  }
  SDL_Window* sdl_window() const override { return window_; }

 private:
  SDL_Window* window_;
  EventLoop* loop_;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowTarget& target, const CursorStateFields& cursor) {
  Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  // `visible` is about the window, not the pointer, whose visibility follows `grab`.
  flags |= cursor.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
  if (cursor.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_Window* sdl = SDL_CreateWindow(cursor.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     kDefaultWindowWidth, kDefaultWindowHeight, flags);
  if (sdl == nullptr) {
    // SDL returns null here when no video driver is initialised; an empty name is passed on in
    // that case.
    const char* driver = SDL_GetCurrentVideoDriver();
    base::fatal("Failed to create window. " +
                explain_startup_failure(missing_when_window_fails(driver != nullptr ? driver : ""), SDL_GetError()));
  }
  auto window = std::make_unique<SdlWindow>(sdl, target.loop);
  // The loop is given the window before the first redraw is requested through it.
  if (target.loop != nullptr) target.loop->set_window(sdl);
  window->request_redraw();
  // A new window leaves the pointer free, so only a wanted grab needs work here.
  if (cursor.grab) {
    if (!window->set_grab(true))
      logging::warn("hal::windowing", "Confining cursor to window was refused by the platform; left free.");
    window->set_cursor_visible(false);
  }
  return window;
}

// Fullscreen is set only when it differs from the window's own state, so a title change does not
// repeat the mode switch; the other fields are set again on every call.
void apply_cursor_state(Window& window, const CursorStateFields& cursor) {
  if (cursor.fullscreen != window.is_fullscreen()) window.set_fullscreen(cursor.fullscreen);
  window.set_title(cursor.title);
  window.set_visible(cursor.visible);
  // X11 may refuse a grab for a moment (another client holds one): a warning, not a stop.
  if (!window.set_grab(cursor.grab))
    logging::warn("hal::windowing", "{}",
                  cursor.grab ? "Confining cursor to window was refused by the platform; left free."
                              : "Freeing the cursor was refused by the platform; left confined.");
  // Follows the requested grab, not its outcome: the pointer is hidden even when the grab was
  // refused.
  window.set_cursor_visible(!cursor.grab);
}

// Needs both the builder and the event loop in EventLoopTarget at this moment, so construction has
// to happen while the loop's target is set. A missing one stops the program here, before the null
// target could be dereferenced.
WindowBackend::WindowBackend(Dependencies dependencies) : dependencies_(dependencies) {
  auto target = dependencies_.get<EventLoopTarget>();
  BR_ASSERT(target->window_builder.has_value(), "The window backend was not initialized before use.");
  BR_ASSERT(target->target != nullptr, "The event loop was not initialized before use.");
  auto cursor = dependencies_.get<CursorState>();
  window_ = (*target->window_builder)(*target->target, cursor->get());
}

// The event's content is not used: the current CursorState is read, so the window gets the latest
// values.
void WindowBackend::on_cursor_state_changed(const CursorStateChanged&) {
  apply_cursor_state(*window_, dependencies_.get<CursorState>()->get());
}

// Clamps before converting to signed: 0x80000000 becomes 2147483647, where a plain cast would give
// a negative coordinate.
void WindowBackend::on_set_cursor_position(const SetCursorPosition& position) {
  constexpr std::uint32_t kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  window_->warp_pointer(static_cast<std::int32_t>(std::min(position.x, kMax)),
                        static_cast<std::int32_t>(std::min(position.y, kMax)));
}

}  // namespace hal::windowing
