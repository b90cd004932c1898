#pragma once
// What the lighting passes (DirectLightingPass, IndirectLightingPass, DenoisingPass) share as systems. Each builds
// its GPU objects from the device, the radiance hash map and the SceneProperties buffer of its dependencies, and
// builds its bind groups anew in the FramePrepare of a frame in which the hash map recreated its targets: a new
// render size replaces the textures and the hash map buffer they name.
//
// `Objects` (the pass's GPU objects, apart from the framework) has
//   void rebuild_bind_groups(hal::gpu::Device&, const RadianceHashmapResources&, const hal::gpu::Buffer&);
// and a pass hands its constructor arguments on, the shared ones borrowed through gpu(), hashmap() and
// scene_properties():
//
//   BasicDirectLightingPass(framework::ContextHandle context, Dependencies dependencies)
//       : Base(std::move(context), dependencies, Base::gpu(dependencies)->device(), *Base::hashmap(dependencies),
//              Base::scene_properties(dependencies)->buffer(), ...) {}

#include <cstdint>
#include <utility>
#include <vector>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::pass::ray_marched {

template <class Surface, class Objects, class PassDependencies>
class BasicLightingPass : public Objects {
 public:
  using Dependencies = PassDependencies;
  static constexpr auto handlers() { return framework::handlers(&BasicLightingPass::on_frame_prepare); }

  void on_frame_prepare(const FramePrepare&) {
    const auto map = hashmap(dependencies_);
    if (!map->targets_recreated()) return;
    Objects::rebuild_bind_groups(gpu(dependencies_)->device(), *map, scene_properties(dependencies_)->buffer());
  }

 protected:
  template <class... ObjectArguments>
  BasicLightingPass(framework::ContextHandle context, Dependencies dependencies, ObjectArguments&&... arguments)
      : Objects(std::forward<ObjectArguments>(arguments)...),
        context_(std::move(context)),
        dependencies_(dependencies) {}

  // Borrows, each held until the end of the full expression that takes it.
  static auto gpu(const Dependencies& dependencies) { return dependencies.template get<hal::gpu::GpuDevice>(); }
  static auto hashmap(const Dependencies& dependencies) {
    return dependencies.template get<BasicRadianceHashmap<Surface>>();
  }
  static auto scene_properties(const Dependencies& dependencies) {
    return dependencies.template get<scene::BasicScenePropertiesBuffer<Surface>>();
  }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
};

// The dependencies of the two passes that march rays, direct and indirect lighting: the ray marcher's bind group
// comes before their own.
template <class Surface>
using MarchingLightingDependencies =
    framework::Dependencies<framework::Shared<scene::BasicScenePropertiesBuffer<Surface>>,
                            framework::Shared<ray_marcher::RayMarcher>, framework::Shared<hal::gpu::GpuDevice>,
                            framework::Shared<BasicRadianceHashmap<Surface>>>;

// One invocation per texel of radiance texture A in 8 x 8 workgroups (the indirect lighting and denoising
// programs' workgroup size), ordered after everything recorded before it.
void dispatch_per_radiance_texel(hal::gpu::CommandEncoder& encoder, const hal::gpu::ComputePipeline& pipeline,
                                 const std::vector<const hal::gpu::BindGroup*>& groups,
                                 const RadianceHashmapResources& hashmap,
                                 const std::vector<std::uint32_t>& dynamic_offsets = {});

}  // namespace graphics::pass::ray_marched
