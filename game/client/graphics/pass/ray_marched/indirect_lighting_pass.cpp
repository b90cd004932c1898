/*
 * Builds the GPU objects of the indirect lighting compute pass and records its dispatch. The noise
 * texture, layout and pipeline last as long as the object; only the bind group is replaced, when
 * the hash map's textures or buffer change. Recording binds the ray marcher's group together with
 * this pass's own.
 */
#include "game/client/graphics/pass/ray_marched/indirect_lighting_pass.h"

#include "game/client/graphics/pass/ray_marched/hemisphere_noise.h"
#include "graphics_ray_marched_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

// The position in this list is the binding number, so the order must agree with the shader and
// with the entries in create_bind_group.
hal::gpu::BindGroupLayout create_layout(hal::gpu::Device& device) {
  using hal::gpu::BindingKind;
  return hal::gpu::BindGroupLayout(device, "Indirect lighting bind group layout",
                                   {{BindingKind::sampled_texture},
                                    {BindingKind::sampled_texture},
                                    {BindingKind::uniform_buffer},
                                    {BindingKind::read_only_storage_buffer},
                                    {BindingKind::storage_texture}});
}

}  // namespace

// Members initialise in declaration order: create_bind_group reads noise_ and layout_, so both
// must stay declared before bind_group_, and layout_ before pipeline_.
IndirectLightingResources::IndirectLightingResources(hal::gpu::Device& device, const hal::gpu::Queue& queue,
                                                     const RadianceHashmapResources& hashmap,
                                                     const hal::gpu::Buffer& scene_properties,
                                                     const hal::gpu::BindGroupLayout& ray_marcher_layout)
    : noise_(create_hemisphere_noise_texture(device, queue)),
      layout_(create_layout(device)),
      bind_group_(create_bind_group(device, hashmap, scene_properties)),
      pipeline_(device, "Indirect lighting pipeline", shaders::indirect_lighting_comp,
                {&ray_marcher_layout, &layout_}) {}

hal::gpu::BindGroup IndirectLightingResources::create_bind_group(hal::gpu::Device& device,
                                                                  const RadianceHashmapResources& hashmap,
                                                                  const hal::gpu::Buffer& scene_properties) const {
  return hal::gpu::BindGroup(device, "Indirect lighting bind group", layout_,
                             {{.view = hashmap.primary_texture().view()},
                              {.view = noise_},
                              {.buffer = scene_properties},
                              {.buffer = hashmap.hashmap_buffer()},
                              {.view = hashmap.radiance_texture_a().view()}});
}

void IndirectLightingResources::rebuild_bind_groups(hal::gpu::Device& device,
                                                    const RadianceHashmapResources& hashmap,
                                                    const hal::gpu::Buffer& scene_properties) {
  // The new group uses the same layout_, so the pipeline stays valid and need not be rebuilt.
  bind_group_ = create_bind_group(device, hashmap, scene_properties);
}

void IndirectLightingResources::record(hal::gpu::CommandEncoder& encoder, const hal::gpu::BindGroup& ray_marcher_group,
                                       const RadianceHashmapResources& hashmap) const {
  // The groups follow the order of the pipeline's layouts: set 0 is the ray marcher's, set 1 this
  // pass's. The textures written are those of the last bind group build, so a recreated hash map
  // needs rebuild_bind_groups first.
  dispatch_per_radiance_texel(encoder, pipeline_, {&ray_marcher_group, &bind_group_}, hashmap);
}

}  // namespace graphics::pass::ray_marched
