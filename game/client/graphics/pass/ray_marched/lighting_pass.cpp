/*
 * Records a compute dispatch that covers radiance texture A, behind a barrier that makes earlier
 * writes visible to it.
 */
#include "game/client/graphics/pass/ray_marched/lighting_pass.h"

namespace graphics::pass::ray_marched {

namespace {

constexpr std::uint32_t kWorkgroupLength = 8;

}  // namespace

void dispatch_per_radiance_texel(hal::gpu::CommandEncoder& encoder, const hal::gpu::ComputePipeline& pipeline,
                                 const std::vector<const hal::gpu::BindGroup*>& groups,
                                 const RadianceHashmapResources& hashmap,
                                 const std::vector<std::uint32_t>& dynamic_offsets) {
  const hal::gpu::DynamicTexture& target = hashmap.radiance_texture_a();
  encoder.barrier();
  // Division rounds up so that a partial last workgroup still covers the edge: a width of 13 gives
  // (13 + 7) / 8 = 2 groups.
  pipeline.dispatch(encoder, groups, (target.width() + kWorkgroupLength - 1) / kWorkgroupLength,
                    (target.height() + kWorkgroupLength - 1) / kWorkgroupLength, 1, dynamic_offsets);
}

}  // namespace graphics::pass::ray_marched
