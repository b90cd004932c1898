#pragma once
// The loop's one handler. A polling iteration's new-events notice, which comes before the iteration reads the
// platform's events, first paces the frame (so input is read as late as it can be). Every event of the window
// shell is buffered; a resize, a redraw request or a polling iteration's new-events notice dispatches: pending GPU requests are polled (and while any was pending only the
// context runs), the deferred client systems are installed once, the GPU device is maintained, and every buffered
// batch is delivered, bracketed by SetEventLoopTarget; then the next redraw is requested and an exit request
// honoured.

#include <optional>
#include <vector>

#include "framework/context.h"
#include "framework/event.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/platform/platform_event.h"

namespace hal {

// What a dispatch needs of the GPU and window systems (looked up by type in the program, faked in tests).
class LoopServices {
 public:
  virtual ~LoopServices() = default;
  // Polls each pending GPU request once; whether any was pending when the poll began.
  virtual bool poll_gpu_requests() = 0;
  virtual bool gpu_requests_pending() = 0;
  // A temporary surface for the window; only adapters that can present to it stay selectable.
  virtual void retain_surface_adapters() = 0;
  virtual void maintain_gpu() = 0;
  virtual void request_redraw() = 0;
  virtual bool exit_requested() = 0;
  // Waits, as an iteration of the loop begins, until the next frame is due.
  virtual void pace_frame() = 0;
};

inline constexpr const char* kCurrentBatchMissing = "Current buffered events was none.";

class EventLoopState {
 public:
  EventLoopState(framework::Context& context, framework::EventBatch deferred, const WindowTarget* target);

  // Returns whether the loop should exit.
  bool handle_platform_event(const PlatformEvent& event, LoopServices& services);

  bool deferred_pending() const { return deferred_.has_value(); }
  std::size_t buffered_batches() const { return buffered_.size(); }
  // Tests only: drops the current batch, a broken invariant the next event stops on.
  void lose_current_batch() { current_.reset(); }

 private:
  std::optional<framework::EventBatch> current_ = framework::EventBatch();
  std::optional<framework::EventBatch> deferred_;
  std::vector<framework::EventBatch> buffered_;
  framework::Context& context_;
  const WindowTarget* target_;
};

}  // namespace hal
