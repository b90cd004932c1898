/*
 * Creates the compute pipeline that fills a depth texture and records its dispatch. The pipeline
 * takes the ray marcher's bind group first and its own second; only its own is replaced when the
 * depth texture changes, while layout and pipeline stay.
 */
#include "game/client/graphics/pass/ray_marched/depth_prepass.h"

#include "graphics_ray_marched_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

hal::gpu::BindGroup make_bind_group(hal::gpu::Device& device, const hal::gpu::BindGroupLayout& layout,
                                    const hal::gpu::TextureView& depth_view,
                                    const hal::gpu::Buffer& scene_properties) {
  return hal::gpu::BindGroup(device, kDepthPrepassBindGroupLabel, layout,
                             {{.view = depth_view}, {.buffer = scene_properties}});
}

}  // namespace

// The layout is initialised first because both the bind group and the pipeline use it. The order
// of the two layouts here fixes the group order that record must follow.
DepthPrepassObjects::DepthPrepassObjects(hal::gpu::Device& device,
                                         const hal::gpu::BindGroupLayout& ray_marcher_layout,
                                         const hal::gpu::TextureView& depth_view,
                                         const hal::gpu::Buffer& scene_properties)
    : layout_(device, "Depth prepass bind group layout",
              {{hal::gpu::BindingKind::storage_texture}, {hal::gpu::BindingKind::uniform_buffer}}),
      bind_group_(make_bind_group(device, layout_, depth_view, scene_properties)),
      pipeline_(device, "Depth prepass pipeline", shaders::depth_prepass_comp, {&ray_marcher_layout, &layout_}) {}

void DepthPrepassObjects::rebuild_bind_group(hal::gpu::Device& device, const hal::gpu::TextureView& depth_view,
                                             const hal::gpu::Buffer& scene_properties) {
  // The new group is fully built before emplace destroys the old one. The optional is never left
  // empty, which record relies on when it dereferences it.
  bind_group_.emplace(make_bind_group(device, layout_, depth_view, scene_properties));
}

void DepthPrepassObjects::record(hal::gpu::CommandEncoder& encoder, std::uint32_t depth_width,
                                 std::uint32_t depth_height, const hal::gpu::BindGroup& ray_marcher_group) const {
  // Sizes arrive in texels and are dispatched as workgroups: a width of 160 takes 20 groups of 8.
  pipeline_.dispatch(encoder, {&ray_marcher_group, &*bind_group_}, depth_prepass_workgroups(depth_width),
                     depth_prepass_workgroups(depth_height));
}

}  // namespace graphics::pass::ray_marched
