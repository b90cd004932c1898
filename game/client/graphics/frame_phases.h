#pragma once
// The renderer draws one frame per redraw of the window, in five phases that are events of the client context,
// raised by FrameDriver on each FrameTick while the window surface holds a frame, each handled with all its
// handlers before the next:
//
//   FrameUpdate   CPU-side state of the frame: sizes, matrices, uploads (Camera first: it is depended upon)
//   FramePrepare  uniform uploads and bind groups (ScenePropertiesBuffer)
//   FrameRender   the ray-marched frame, recorded into the RenderEncoder
//   FrameOverlay  the user interface on top, into the swapchain view
//   FrameSubmit   RenderEncoder swaps in a fresh command encoder and submits the finished one
//
// Without a held frame (a minimised window) nothing is raised, recorded or submitted.
//
// FrameDriver and RenderEncoder work on any surface system with has_frame(), frame_view(), frame_image(),
// view_format(), scale_factor(), window_size(w, h) and submit(commands): the window's (the aliases below) or the
// offscreen one of graphics/testing.

#include "framework/context.h"
#include "game/hal/windowing/window_surface.h"
#include "game/timing/frame_time.h"

namespace graphics {

struct FrameUpdate {};
struct FramePrepare {};
struct FrameRender {};
struct FrameOverlay {};
struct FrameSubmit {};

// An empty system the frame driver depends on, marking that the frame phases exist.
class FrameDriverMarker {
 public:
  explicit FrameDriverMarker(framework::ContextHandle) {}
};

template <class Surface>
class BasicFrameDriver {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<Surface>, framework::Shared<FrameDriverMarker>>;
  static constexpr auto handlers() { return framework::handlers(&BasicFrameDriver::on_frame_tick); }

  BasicFrameDriver(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {}

  void on_frame_tick(const timing::FrameTick&) const {
    if (!dependencies_.template get<Surface>()->has_frame()) return;
    context_.raise(FrameUpdate{});
    context_.raise(FramePrepare{});
    context_.raise(FrameRender{});
    context_.raise(FrameOverlay{});
    context_.raise(FrameSubmit{});
  }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
};

using FrameDriver = BasicFrameDriver<hal::windowing::WindowSurface>;

}  // namespace graphics
