/*
 * Builds the GPU objects of the primary pass and records its dispatch. Layout, sampler and
 * pipeline are made once, while the bind group is replaced when its targets change. The new group
 * uses the same layout, so the pipeline still accepts it.
 */
#include "game/client/graphics/pass/ray_marched/primary_pass.h"

#include "graphics_ray_marched_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

// The entries follow the order of the binding kinds in the constructor's layout: storage texture,
// sampled texture, sampler, uniform buffer, storage buffer. Change both lists together.
hal::gpu::BindGroup make_bind_group(hal::gpu::Device& device, const hal::gpu::BindGroupLayout& layout,
                                    const hal::gpu::Sampler& sampler, const PrimaryTargets& targets) {
  return hal::gpu::BindGroup(device, kPrimaryBindGroupLabel, layout,
                             {{.view = targets.primary_view},
                              {.view = targets.depth_view},
                              {.sampler = &sampler},
                              {.buffer = targets.scene_properties},
                              {.buffer = targets.hashmap}});
}

// Rounds up to whole groups of 8 pixels: 13 gives 20 >> 3 = 2, and 24 gives 31 >> 3 = 3.
std::uint32_t workgroups(std::uint32_t side) { return (side + 7) >> 3; }

}  // namespace

// Members are initialised in declaration order, so the layout and sampler exist before the bind
// group and pipeline that take them.
PrimaryPassObjects::PrimaryPassObjects(hal::gpu::Device& device, const hal::gpu::BindGroupLayout& ray_marcher_layout,
                                       const hal::gpu::BindGroupLayout& skybox_layout, const PrimaryTargets& targets)
    : layout_(device, "Primary bind group layout",
              {{hal::gpu::BindingKind::storage_texture},
               {hal::gpu::BindingKind::sampled_texture},
               {hal::gpu::BindingKind::sampler},
               {hal::gpu::BindingKind::uniform_buffer},
               {hal::gpu::BindingKind::storage_buffer}}),
      depth_sampler_(device, "Primary depth sampler", hal::gpu::Sampler::Descriptor{}),
      bind_group_(make_bind_group(device, layout_, depth_sampler_, targets)),
      pipeline_(device, "Primary pipeline", shaders::primary_comp, {&ray_marcher_layout, &layout_, &skybox_layout}) {}

void PrimaryPassObjects::rebuild_bind_group(hal::gpu::Device& device, const PrimaryTargets& targets) {
  // The argument is built first, so the old group is destroyed only once its successor exists.
  bind_group_.emplace(make_bind_group(device, layout_, depth_sampler_, targets));
}

void PrimaryPassObjects::record(hal::gpu::CommandEncoder& encoder, std::uint32_t width, std::uint32_t height,
                                const hal::gpu::BindGroup& ray_marcher_group,
                                const hal::gpu::BindGroup& skybox_group) const {
  // The groups must stand in the order of the layouts given to the pipeline.
  pipeline_.dispatch(encoder, {&ray_marcher_group, &*bind_group_, &skybox_group}, workgroups(width),
                     workgroups(height));
}

}  // namespace graphics::pass::ray_marched
