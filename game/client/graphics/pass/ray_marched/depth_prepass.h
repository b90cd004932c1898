#pragma once
// DepthPrepass: the compute pipeline "Depth prepass pipeline" (shaders/depth_prepass.comp) and its "Depth prepass
// bind group" at group 1 (the depth texture of DepthPrepassTexture for writing, the SceneProperties uniform); group
// 0 is the ray marcher's. The bind group is rebuilt in the FramePrepare of a frame whose FrameUpdate recreated the
// depth texture. Frame recording makes it the first dispatch of the frame's compute pass:
//
//   prepass->record(encoder, depth_texture->width(), depth_texture->height(), ray_marcher->bind_group());
//
// after which a barrier orders its writes before the primary pass's reads.

#include <cstdint>
#include <optional>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/depth_prepass_texture.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::pass::ray_marched {

inline constexpr const char* kDepthPrepassBindGroupLabel = "Depth prepass bind group";

// The GPU objects, apart from the framework.
class DepthPrepassObjects {
 public:
  DepthPrepassObjects(hal::gpu::Device& device, const hal::gpu::BindGroupLayout& ray_marcher_layout,
                      const hal::gpu::TextureView& depth_view, const hal::gpu::Buffer& scene_properties);

  // A new bind group naming the (recreated) depth texture.
  void rebuild_bind_group(hal::gpu::Device& device, const hal::gpu::TextureView& depth_view,
                          const hal::gpu::Buffer& scene_properties);
  // One invocation per depth texel, in 8 x 8 workgroups.
  void record(hal::gpu::CommandEncoder& encoder, std::uint32_t depth_width, std::uint32_t depth_height,
              const hal::gpu::BindGroup& ray_marcher_group) const;

  const hal::gpu::BindGroup& bind_group() const { return *bind_group_; }
  const hal::gpu::BindGroupLayout& bind_group_layout() const { return layout_; }
  const hal::gpu::ComputePipeline& pipeline() const { return pipeline_; }

 private:
  hal::gpu::BindGroupLayout layout_;
  std::optional<hal::gpu::BindGroup> bind_group_;
  hal::gpu::ComputePipeline pipeline_;
};

// DepthPrepass on any surface (frame_phases.h); `DepthPrepass` is the window's.
template <class Surface>
class BasicDepthPrepass : public DepthPrepassObjects {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<scene::BasicScenePropertiesBuffer<Surface>>,
                              framework::Shared<ray_marcher::RayMarcher>, framework::Shared<hal::gpu::GpuDevice>,
                              framework::Shared<BasicDepthPrepassTexture<Surface>>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&BasicDepthPrepass::update_bind_group); }

  BasicDepthPrepass(framework::ContextHandle context, Dependencies dependencies)
      : DepthPrepassObjects(dependencies.template get<hal::gpu::GpuDevice>()->device(),
                            dependencies.template get<ray_marcher::RayMarcher>()->bind_group_layout(),
                            dependencies.template get<BasicDepthPrepassTexture<Surface>>()->view(),
                            dependencies.template get<scene::BasicScenePropertiesBuffer<Surface>>()->buffer()),
        context_(std::move(context)),
        dependencies_(dependencies) {}

  using DepthPrepassObjects::record;
  // Over the depth texture as it is now.
  void record(hal::gpu::CommandEncoder& encoder, const hal::gpu::BindGroup& ray_marcher_group) const {
    auto texture = dependencies_.template get<BasicDepthPrepassTexture<Surface>>();
    record(encoder, texture->width(), texture->height(), ray_marcher_group);
  }

  void update_bind_group(const FramePrepare&) {
    auto texture = dependencies_.template get<BasicDepthPrepassTexture<Surface>>();
    if (!texture->recreated()) return;
    rebuild_bind_group(dependencies_.template get<hal::gpu::GpuDevice>()->device(), texture->view(),
                       dependencies_.template get<scene::BasicScenePropertiesBuffer<Surface>>()->buffer());
  }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
};

using DepthPrepass = BasicDepthPrepass<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
