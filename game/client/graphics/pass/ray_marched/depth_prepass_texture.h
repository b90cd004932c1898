#pragma once
// DepthPrepassTexture: the depth prepass's output, one r32float texel per 2 x 2 block of render pixels (half the
// render size, rounded up), kept sized to the camera's render size on every FrameUpdate. A texel holds how far the
// coarse ray of the block's even pixel got, in units of that pixel's ray direction (MAX_FLOAT: nothing found).
// recreated() holds in the frame in which the texture was replaced, so its users rebuild their bind groups.

#include <cstdint>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/scene/camera.h"
#include "game/hal/gpu/dynamic_texture.h"
#include "game/hal/gpu/gpu_device.h"

namespace graphics::pass::ray_marched {

// The depth texture's side for a render side.
inline std::uint32_t depth_prepass_side(std::uint32_t render_side) { return (render_side >> 1) + (render_side & 1); }
// Workgroups of the prepass's 8 x 8 invocations over a depth texture side.
inline std::uint32_t depth_prepass_workgroups(std::uint32_t depth_side) {
  return (depth_side >> 3) + ((depth_side & 7) != 0);
}

template <class Surface>
class BasicDepthPrepassTexture {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<hal::gpu::GpuDevice>, framework::Shared<scene::BasicCamera<Surface>>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&BasicDepthPrepassTexture::resize); }

  BasicDepthPrepassTexture(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)),
        dependencies_(dependencies),
        texture_(dependencies_.template get<hal::gpu::GpuDevice>()->device(), VK_FORMAT_R32_SFLOAT,
                 hal::gpu::kTextureBinding | hal::gpu::kTextureStorage, width_for(dependencies_),
                 height_for(dependencies_)) {}

  void resize(const FrameUpdate&) {
    recreated_ = texture_.resize(dependencies_.template get<hal::gpu::GpuDevice>()->device(), width_for(dependencies_),
                                 height_for(dependencies_));
  }

  const hal::gpu::DynamicTexture& texture() const { return texture_; }
  const hal::gpu::TextureView& view() const { return texture_.view(); }
  std::uint32_t width() const { return texture_.width(); }
  std::uint32_t height() const { return texture_.height(); }
  bool recreated() const { return recreated_; }

 private:
  static std::uint32_t width_for(const Dependencies& dependencies) {
    return depth_prepass_side(dependencies.template get<scene::BasicCamera<Surface>>()->render_width());
  }
  static std::uint32_t height_for(const Dependencies& dependencies) {
    return depth_prepass_side(dependencies.template get<scene::BasicCamera<Surface>>()->render_height());
  }

  framework::ContextHandle context_;
  Dependencies dependencies_;
  hal::gpu::DynamicTexture texture_;
  bool recreated_ = false;
};

using DepthPrepassTexture = BasicDepthPrepassTexture<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
