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

#include "game/client/graphics/pass/ray_marched/lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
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
  void rebuild_bind_groups(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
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
class BasicIndirectLightingPass
    : public BasicLightingPass<Surface, IndirectLightingResources, MarchingLightingDependencies<Surface>> {
  using Base = typename BasicIndirectLightingPass::BasicLightingPass;

 public:
  using typename Base::Dependencies;

  BasicIndirectLightingPass(framework::ContextHandle context, Dependencies dependencies)
      : Base(std::move(context), dependencies, Base::gpu(dependencies)->device(), Base::gpu(dependencies)->queue(),
             *Base::hashmap(dependencies), Base::scene_properties(dependencies)->buffer(),
             dependencies.template get<ray_marcher::RayMarcher>()->bind_group_layout()) {}
};

using IndirectLightingPass = BasicIndirectLightingPass<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
