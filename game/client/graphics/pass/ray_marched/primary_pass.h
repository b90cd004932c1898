#pragma once
// PrimaryPass: the compute pipeline "Primary pipeline" (shaders/primary.comp), one camera ray per render pixel
// started near the depth prepass's depth, writing each pixel's PrimaryPassOutput (primary_pass_output.h) into the
// primary texture of RadianceHashmap and registering the hit cells in its hash map. Groups: 0 the ray marcher's,
// 1 "Primary bind group" (primary texture, depth texture, depth sampler, SceneProperties, hash map), rebuilt in
// the FramePrepare of a frame in which RadianceHashmap recreated its targets, and 2 the sky's (lavapipe, Mesa 22.3,
// crashes running the program with its own group at 2 and the sky's at 1). Recorded after the depth prepass, with a
// barrier between them:
//
//   primary->record(encoder, width, height, ray_marcher->bind_group(), skybox->bind_group());

#include <cstdint>
#include <optional>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/depth_prepass_texture.h"
#include "game/client/graphics/pass/ray_marched/primary_pass_output.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/pass/ray_marched/skybox_resources.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::pass::ray_marched {

inline constexpr std::uint32_t PRIMARY_BIND_GROUP = 1;
inline constexpr const char* kPrimaryBindGroupLabel = "Primary bind group";

// What "Primary bind group" names (handles, so they outlive the borrows they were taken under).
struct PrimaryTargets {
  hal::gpu::TextureView primary_view;
  hal::gpu::TextureView depth_view;
  hal::gpu::Buffer scene_properties;
  hal::gpu::Buffer hashmap;
};

// The GPU objects, apart from the framework.
class PrimaryPassObjects {
 public:
  PrimaryPassObjects(hal::gpu::Device& device, const hal::gpu::BindGroupLayout& ray_marcher_layout,
                     const hal::gpu::BindGroupLayout& skybox_layout, const PrimaryTargets& targets);

  void rebuild_bind_group(hal::gpu::Device& device, const PrimaryTargets& targets);
  // One invocation per pixel of a `width` x `height` primary texture, in 8 x 8 workgroups.
  void record(hal::gpu::CommandEncoder& encoder, std::uint32_t width, std::uint32_t height,
              const hal::gpu::BindGroup& ray_marcher_group, const hal::gpu::BindGroup& skybox_group) const;

  const hal::gpu::BindGroup& bind_group() const { return *bind_group_; }
  const hal::gpu::BindGroupLayout& bind_group_layout() const { return layout_; }
  const hal::gpu::ComputePipeline& pipeline() const { return pipeline_; }

 private:
  hal::gpu::BindGroupLayout layout_;
  hal::gpu::Sampler depth_sampler_;
  std::optional<hal::gpu::BindGroup> bind_group_;
  hal::gpu::ComputePipeline pipeline_;
};

// PrimaryPass on any surface (frame_phases.h); `PrimaryPass` is the window's.
template <class Surface>
class BasicPrimaryPass : public PrimaryPassObjects {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<BasicSkyboxResources<Surface>>,
                              framework::Shared<scene::BasicScenePropertiesBuffer<Surface>>,
                              framework::Shared<ray_marcher::RayMarcher>, framework::Shared<hal::gpu::GpuDevice>,
                              framework::Shared<BasicRadianceHashmap<Surface>>,
                              framework::Shared<BasicDepthPrepassTexture<Surface>>>;
  static constexpr auto handlers() { return framework::handlers(&BasicPrimaryPass::update_bind_group); }

  BasicPrimaryPass(framework::ContextHandle context, Dependencies dependencies)
      : PrimaryPassObjects(dependencies.template get<hal::gpu::GpuDevice>()->device(),
                           dependencies.template get<ray_marcher::RayMarcher>()->bind_group_layout(),
                           dependencies.template get<BasicSkyboxResources<Surface>>()->bind_group_layout(),
                           targets_of(dependencies)),
        context_(std::move(context)),
        dependencies_(dependencies) {}

  void update_bind_group(const FramePrepare&) {
    if (!dependencies_.template get<BasicRadianceHashmap<Surface>>()->targets_recreated()) return;
    rebuild_bind_group(dependencies_.template get<hal::gpu::GpuDevice>()->device(), targets_of(dependencies_));
  }

 private:
  static PrimaryTargets targets_of(const Dependencies& dependencies) {
    return PrimaryTargets{dependencies.template get<BasicRadianceHashmap<Surface>>()->primary_texture().view(),
                          dependencies.template get<BasicDepthPrepassTexture<Surface>>()->view(),
                          dependencies.template get<scene::BasicScenePropertiesBuffer<Surface>>()->buffer(),
                          dependencies.template get<BasicRadianceHashmap<Surface>>()->hashmap_buffer()};
  }

  framework::ContextHandle context_;
  Dependencies dependencies_;
};

using PrimaryPass = BasicPrimaryPass<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
