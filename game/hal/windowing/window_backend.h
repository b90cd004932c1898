#pragma once
// The program's one window: opened when WindowBackend is constructed (inside a batch bracketed by
// SetEventLoopTarget), kept for the client's lifetime, CursorState applied on every change, the pointer moved on
// request.

#include <cstdint>
#include <memory>

#include "framework/context.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/event_loop/window.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/settings/cursor_state.h"

namespace hal::windowing {

// Moves the pointer to (x, y) of the client area, in physical pixels.
struct SetCursorPosition {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

inline constexpr std::uint32_t kDefaultWindowWidth = 960;
inline constexpr std::uint32_t kDefaultWindowHeight = 540;

// The routine start-up stores in EventLoopTarget: an SDL window with Vulkan support, high-DPI aware, at the
// default position and size, titled, shown and fullscreen as CursorState says. A failure stops the program with
// "Failed to create window." and SDL's reason, led by what to do when there is no display to open it on.
std::unique_ptr<Window> create_window(const WindowTarget& target, const CursorStateFields& cursor);

class WindowBackend {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<EventLoopTarget>, framework::Shared<CursorState>,
                                               framework::Mutable<gpu::GpuInstance>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() {
    return framework::handlers(&WindowBackend::on_cursor_state_changed, &WindowBackend::on_set_cursor_position);
  }

  explicit WindowBackend(Dependencies dependencies);

  void on_cursor_state_changed(const CursorStateChanged&);
  void on_set_cursor_position(const SetCursorPosition& position);

  Window& window() const { return *window_; }

 private:
  Dependencies dependencies_;
  std::unique_ptr<Window> window_;
};

// Applies fullscreen, title, visibility, grab and cursor visibility, in that order. A grab or release the platform
// refuses is logged and left unapplied.
void apply_cursor_state(Window& window, const CursorStateFields& cursor);

}  // namespace hal::windowing
