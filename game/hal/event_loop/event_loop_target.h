#pragma once
// The records and small systems the event loop works with: the window target a batch is delivered under, the
// window-creation routine; and the exit request, kept below with the platform so the server thread can poll it too.

#include <functional>
#include <memory>
#include <optional>

#include "framework/context.h"
#include "game/hal/event_loop/window.h"
#include "game/hal/platform/exit_request.h"
#include "game/hal/settings/cursor_state.h"

namespace hal {

class EventLoop;

// What window creation needs: proof that a batch of the running loop is being delivered, and the loop itself.
struct WindowTarget {
  EventLoop* loop = nullptr;
};

// Raised with the target before each batch the loop delivers and with none after it.
struct SetEventLoopTarget {
  const WindowTarget* target = nullptr;
};

using WindowBuilder = std::function<std::unique_ptr<Window>(const WindowTarget&, const CursorStateFields&)>;

class EventLoopTarget {
 public:
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&EventLoopTarget::on_set_target); }

  void on_set_target(const SetEventLoopTarget& event) { target = event.target; }

  std::optional<WindowBuilder> window_builder;
  const WindowTarget* target = nullptr;
};

}  // namespace hal
