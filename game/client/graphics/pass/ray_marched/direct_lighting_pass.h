#pragma once
// DirectLightingPass: whether the directional light reaches each surface cell visible this frame. One invocation
// per entry of the radiance hash map's current work list casts a shadow ray towards the light from the centre of
// the voxel across the cell's face; the cell's direct light is the light's colour when the ray leaves the scene
// and black when it hits anything. The result, one packed word per slot, goes to the previous half's work-list
// region, which the composite pass reads per pixel. All pixels showing one voxel face share one shadow decision.
//
// Recorded after the hash map's maintenance (whose clear program still reads that region) and before the
// composite pass:
//   hashmap->record_maintenance(*encoder);
//   pass->record(*encoder, ray_marcher->bind_group(), *hashmap);

#include "game/client/graphics/pass/ray_marched/lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::pass::ray_marched {

// The GPU objects, apart from the framework.
class DirectLightingResources {
 public:
  DirectLightingResources(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                          const hal::gpu::Buffer& scene_properties,
                          const hal::gpu::BindGroupLayout& ray_marcher_layout);

  // A new "Direct shadow bind group" naming the hash map's current buffer.
  void rebuild_bind_groups(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                           const hal::gpu::Buffer& scene_properties);
  // One invocation per current work-list entry, dispatched indirectly from byte 16 of the hash map's dispatch
  // buffer, ordered after everything recorded before it.
  void record(hal::gpu::CommandEncoder& encoder, const hal::gpu::BindGroup& ray_marcher_group,
              const RadianceHashmapResources& hashmap) const;

  const hal::gpu::BindGroupLayout& bind_group_layout() const { return layout_; }
  const hal::gpu::BindGroup& bind_group() const { return bind_group_; }

 private:
  hal::gpu::BindGroup create_bind_group(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                                        const hal::gpu::Buffer& scene_properties) const;

  hal::gpu::BindGroupLayout layout_;
  hal::gpu::BindGroup bind_group_;
  hal::gpu::ComputePipeline pipeline_;
};

// DirectLightingPass on any surface (frame_phases.h); `DirectLightingPass` is the window's.
template <class Surface>
class BasicDirectLightingPass
    : public BasicLightingPass<Surface, DirectLightingResources, MarchingLightingDependencies<Surface>> {
  using Base = typename BasicDirectLightingPass::BasicLightingPass;

 public:
  using typename Base::Dependencies;

  BasicDirectLightingPass(framework::ContextHandle context, Dependencies dependencies)
      : Base(std::move(context), dependencies, Base::gpu(dependencies)->device(), *Base::hashmap(dependencies),
             Base::scene_properties(dependencies)->buffer(),
             dependencies.template get<ray_marcher::RayMarcher>()->bind_group_layout()) {}
};

using DirectLightingPass = BasicDirectLightingPass<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
