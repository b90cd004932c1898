/*
 * Sets up and records the compute dispatch that fills in direct light for the current work list.
 * The layout is made once and shared by the pipeline and by every bind group, so a bind group can
 * be replaced without touching the pipeline. Recording takes its workgroup counts from the hash
 * map's dispatch buffer, so the CPU never needs the list's length.
 */
#include "game/client/graphics/pass/ray_marched/direct_lighting_pass.h"

#include "graphics_ray_marched_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

// Where the current work list's dispatch arguments start in "Radiance indirect dispatch buffer".
constexpr std::uint64_t kCurrentWorklistArguments = 16;

// The order here is the binding order: create_bind_group must list the scene properties first and
// the hash map buffer second.
hal::gpu::BindGroupLayout create_layout(hal::gpu::Device& device) {
  using hal::gpu::BindingKind;
  return hal::gpu::BindGroupLayout(device, "Direct shadow bind group layout",
                                   {{BindingKind::uniform_buffer}, {BindingKind::storage_buffer}});
}

}  // namespace

DirectLightingResources::DirectLightingResources(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                                                 const hal::gpu::Buffer& scene_properties,
                                                 const hal::gpu::BindGroupLayout& ray_marcher_layout)
    : layout_(create_layout(device)),
      bind_group_(create_bind_group(device, hashmap, scene_properties)),
      pipeline_(device, "Direct lighting pipeline", shaders::direct_lighting_comp, {&ray_marcher_layout, &layout_}) {}

hal::gpu::BindGroup DirectLightingResources::create_bind_group(hal::gpu::Device& device,
                                                                const RadianceHashmapResources& hashmap,
                                                                const hal::gpu::Buffer& scene_properties) const {
  return hal::gpu::BindGroup(device, "Direct shadow bind group", layout_,
                             {{.buffer = scene_properties}, {.buffer = hashmap.hashmap_buffer()}});
}

void DirectLightingResources::rebuild_bind_groups(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                                                  const hal::gpu::Buffer& scene_properties) {
  bind_group_ = create_bind_group(device, hashmap, scene_properties);
}

void DirectLightingResources::record(hal::gpu::CommandEncoder& encoder, const hal::gpu::BindGroup& ray_marcher_group,
                                     const RadianceHashmapResources& hashmap) const {
  // Earlier commands write the work list and the dispatch arguments; without the barrier the
  // dispatch could read them too early.
  encoder.barrier();
  // The groups follow the order of the pipeline's layouts: ray marcher first, this pass's own
  // second.
  pipeline_.dispatch_indirect(encoder, {&ray_marcher_group, &bind_group_}, hashmap.dispatch_buffer(),
                              kCurrentWorklistArguments);
}

}  // namespace graphics::pass::ray_marched
