#pragma once
// Bundles whose installation makes the loop's services available, and the loop's services looked up by type.

#include <cstdint>
#include <utility>

#include "framework/context.h"
#include "game/hal/event_loop/dispatch.h"
#include "game/hal/event_loop/event_loop_target.h"
#include "game/hal/gpu/gpu_instance.h"
#include "game/hal/settings/gpu_adapter_list.h"
#include "game/hal/windowing/window_backend.h"
#include "game/timing/frame_pacer.h"

namespace hal::windowing {

// What the event loop finds by type: the GPU instance, the pending requests and the exit request.
class PlatformSystems {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<gpu::GpuInstance>, framework::Shared<GpuAdapterList>,
                                               framework::Shared<ExitRequest>>;
};

// The window and the platform systems, installed by the start-up.
class WindowingBundle {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<WindowBackend>, framework::Shared<PlatformSystems>>;
};

// The loop's services on the client context's installed systems ("System not found." when one is missing).
class SystemLoopServices final : public LoopServices {
 public:
  // Tests hand a pacer over a clock of their own.
  explicit SystemLoopServices(framework::Context& context, timing::FramePacer pacer = timing::FramePacer())
      : context_(context), pacer_(std::move(pacer)) {}

  bool poll_gpu_requests() override { return !context_.get_mut<GpuAdapterList>()->poll(); }
  bool gpu_requests_pending() override { return !context_.get<GpuAdapterList>()->empty(); }
  void retain_surface_adapters() override;
  void maintain_gpu() override { context_.get_mut<gpu::GpuInstance>()->maintain(); }
  void request_redraw() override { context_.get<WindowBackend>()->window().request_redraw(); }
  bool exit_requested() override { return context_.get<ExitRequest>()->requested; }
  // At the window surface's present mode and the display's refresh (60 a second before there is a surface, and
  // while no frame was presented since the previous iteration).
  void pace_frame() override;

 private:
  framework::Context& context_;
  timing::FramePacer pacer_;
  std::uint64_t presented_at_last_pace_ = 0;
};

}  // namespace hal::windowing
