#pragma once
// IndirectLightingPass: one sample of hemisphere light per 2 x 2 pixel block. Each block's even pixel of the
// primary texture names a surface cell; a ray leaves the cell in a cosine-weighted direction of this frame's layer
// of "Cosine hemisphere noise texture" and finds the sky (the ambient intensity), a light (3 x its colour) or an
// occluder (the ambient intensity, the more shadowed the nearer). The result times the sample's pdf goes to
// radiance texture A, which DenoisingPass filters into the hash map. Blocks that show the sky or a light write
// nothing.
//
// Recorded after the direct lighting pass, only while indirect lighting is on:
//   pass->record(encoder, ray_marcher->bind_group(), *hashmap);

#include <cstdint>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::pass::ray_marched {

// The GPU objects, apart from the framework.
class IndirectLightingResources {
 public:
  IndirectLightingResources(hal::gpu::Device& device, const hal::gpu::Queue& queue,
                            const RadianceHashmapResources& hashmap, const hal::gpu::Buffer& scene_properties,
                            const hal::gpu::BindGroupLayout& ray_marcher_layout);

  // A new bind group naming the hash map's current textures and buffer.
  void rebuild_bind_group(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                          const hal::gpu::Buffer& scene_properties);
  // One invocation per texel of radiance texture A, ordered after everything recorded before it.
  void record(hal::gpu::CommandEncoder& encoder, const hal::gpu::BindGroup& ray_marcher_group,
              const RadianceHashmapResources& hashmap) const;

  const hal::gpu::TextureView& noise_view() const { return noise_; }
  const hal::gpu::BindGroupLayout& bind_group_layout() const { return layout_; }
  const hal::gpu::BindGroup& bind_group() const { return bind_group_; }

 private:
  hal::gpu::BindGroup create_bind_group(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                                        const hal::gpu::Buffer& scene_properties) const;

  hal::gpu::TextureView noise_;
  hal::gpu::BindGroupLayout layout_;
  hal::gpu::BindGroup bind_group_;
  hal::gpu::ComputePipeline pipeline_;
};

// IndirectLightingPass on any surface (frame_phases.h); `IndirectLightingPass` is the window's.
template <class Surface>
class BasicIndirectLightingPass : public IndirectLightingResources {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<scene::BasicScenePropertiesBuffer<Surface>>,
                              framework::Shared<ray_marcher::RayMarcher>, framework::Shared<hal::gpu::GpuDevice>,
                              framework::Shared<BasicRadianceHashmap<Surface>>>;
  static constexpr auto handlers() { return framework::handlers(&BasicIndirectLightingPass::on_frame_prepare); }

  BasicIndirectLightingPass(framework::ContextHandle context, Dependencies dependencies)
      : IndirectLightingResources(dependencies.template get<hal::gpu::GpuDevice>()->device(),
                                  dependencies.template get<hal::gpu::GpuDevice>()->queue(),
                                  *dependencies.template get<BasicRadianceHashmap<Surface>>(),
                                  dependencies.template get<scene::BasicScenePropertiesBuffer<Surface>>()->buffer(),
                                  dependencies.template get<ray_marcher::RayMarcher>()->bind_group_layout()),
        context_(std::move(context)),
        dependencies_(dependencies) {}

  void on_frame_prepare(const FramePrepare&) {
    auto hashmap = dependencies_.template get<BasicRadianceHashmap<Surface>>();
    if (!hashmap->targets_recreated()) return;
    rebuild_bind_group(dependencies_.template get<hal::gpu::GpuDevice>()->device(), *hashmap,
                       dependencies_.template get<scene::BasicScenePropertiesBuffer<Surface>>()->buffer());
  }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
};

using IndirectLightingPass = BasicIndirectLightingPass<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
