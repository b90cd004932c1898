/*
 * Owns the GPU side of the radiance map: the buffer, its bind groups, the maintenance pipelines
 * and the textures sized with the render. Each frame update runs first, settling sizes, flipping
 * half_flag_ and queueing the header; record_maintenance then records programs that find both
 * halves through that header. The capacity, the buffer and the two bind groups must change
 * together, which is why a size change goes through create_map.
 */
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"

#include <bit>
#include <span>

#include "graphics_radiance_hashmap_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

constexpr std::uint32_t kSampledStorage = hal::gpu::kTextureBinding | hal::gpu::kTextureStorage;

// Halves rounding up without computing side + 1, which could wrap: 33 gives 17, and 1 gives 1
// rather than an empty texture.
std::uint32_t half_up(std::uint32_t side) { return (side >> 1) + (side & 1); }

}  // namespace

// Members initialize in declaration order, so log2_capacity_ must stay declared before hashmap_,
// and both buffers and layouts before the bind groups that use them.
RadianceHashmapResources::RadianceHashmapResources(hal::gpu::Device& device, const hal::gpu::Queue& queue,
                                                   scene::RenderSize render, VkFormat surface_format)
    : color_output_(device, surface_format, hal::gpu::kTextureBinding | hal::gpu::kTextureRenderAttachment,
                    render.width, render.height),
      radiance_a_(device, VK_FORMAT_R16G16B16A16_SFLOAT, kSampledStorage, half_up(render.width),
                  half_up(render.height)),
      radiance_b_(device, VK_FORMAT_R16G16B16A16_SFLOAT, kSampledStorage, half_up(render.width),
                  half_up(render.height)),
      primary_(device, VK_FORMAT_R32G32B32A32_UINT, kSampledStorage, render.width, render.height),
      dispatch_(device.create_buffer("Radiance indirect dispatch buffer", 32,
                                     hal::gpu::kUsageStorage | hal::gpu::kUsageIndirect)),
      dispatch_layout_(device, "Radiance dispatch indirect bind group layout",
                       {{hal::gpu::BindingKind::read_only_storage_buffer}, {hal::gpu::BindingKind::storage_buffer}}),
      update_layout_(device, "Radiance update bind group layout", {{hal::gpu::BindingKind::storage_buffer}}),
      dispatch_pipeline_(device, "Radiance dispatch indirect pipeline", shaders::radiance_dispatch_indirect_comp,
                         {&dispatch_layout_}),
      initialize_pipeline_(device, "Radiance initialize pipeline", shaders::radiance_initialize_comp,
                           {&update_layout_},
                           {{0, std::bit_cast<std::uint32_t>(kMaxRadiance)},
                            {1, std::bit_cast<std::uint32_t>(kRadianceAttenuation)}}),
      clear_pipeline_(device, "Radiance clear pipeline", shaders::radiance_clear_comp, {&update_layout_}),
      log2_capacity_(radiance_log2_capacity(render.width, render.height)),
      hashmap_(device.create_buffer("Radiance hashmap", radiance_hashmap_size(log2_capacity_),
                                    hal::gpu::kUsageStorage | hal::gpu::kUsageCopyDst)),
      dispatch_group_(device, "Radiance dispatch indirect bind group", dispatch_layout_,
                      {{.buffer = hashmap_}, {.buffer = dispatch_}}),
      update_group_(device, "Radiance update bind group", update_layout_, {{.buffer = hashmap_}}) {
  // half_flag_ starts at 1, so this header names half B; the first update flips to A.
  write_header(queue);
}

// Expects log2_capacity_ to be set already. The bind groups refer to the replaced buffer, so both
// are rebuilt; dispatch_ has a fixed size and stays.
void RadianceHashmapResources::create_map(hal::gpu::Device& device) {
  hashmap_ = device.create_buffer("Radiance hashmap", radiance_hashmap_size(log2_capacity_),
                                  hal::gpu::kUsageStorage | hal::gpu::kUsageCopyDst);
  dispatch_group_ = hal::gpu::BindGroup(device, "Radiance dispatch indirect bind group", dispatch_layout_,
                                        {{.buffer = hashmap_}, {.buffer = dispatch_}});
  update_group_ = hal::gpu::BindGroup(device, "Radiance update bind group", update_layout_, {{.buffer = hashmap_}});
}

void RadianceHashmapResources::write_header(const hal::gpu::Queue& queue) const {
  const RadianceHashmapLayout layout = radiance_hashmap_layout(half_flag_, log2_capacity_);
  queue.write_buffer(hashmap_, 0, std::as_bytes(std::span(&layout, 1)));
  // Only the current half's length is reset. The other one still counts last frame's entries,
  // which the clear program needs to empty their keys.
  const std::uint32_t zero = 0;
  queue.write_buffer(hashmap_, current_worklist_length_offset(half_flag_), std::as_bytes(std::span(&zero, 1)));
}

void RadianceHashmapResources::update(hal::gpu::Device& device, const hal::gpu::Queue& queue,
                                      scene::RenderSize render, WindowSize window, bool antialiasing) {
  const std::uint32_t w = render.width;
  const std::uint32_t h = render.height;
  // All four every time: each reports whether it was recreated.
  bool recreated = primary_.resize(device, w, h);
  // The resize call stands left of || so that short-circuiting cannot skip it.
  recreated = color_output_.resize(device, w, h) || recreated;
  recreated = radiance_a_.resize(device, half_up(w), half_up(h)) || recreated;
  recreated = radiance_b_.resize(device, half_up(w), half_up(h)) || recreated;
  targets_recreated_ = recreated;
  straight_to_swapchain_ = ray_marched::straight_to_swapchain(w, h, window.width, window.height, antialiasing);
  // Keyed on the textures, not the capacity: going from 32 x 18 to 33 x 18 keeps 1024 slots but
  // still drops the carried radiance.
  if (recreated) {
    // A new buffer reads zero: both halves empty, both work lists empty.
    log2_capacity_ = radiance_log2_capacity(w, h);
    create_map(device);
  }
  // Flips after any replacement, so the header goes into the buffer this frame uses, and flips on
  // size changes too.
  half_flag_ ^= 1;
  write_header(queue);
}

void RadianceHashmapResources::record_maintenance(hal::gpu::CommandEncoder& encoder) const {
  // The inserted keys and list lengths must be complete before the sizing program reads them.
  encoder.barrier();
  dispatch_pipeline_.dispatch(encoder, {&dispatch_group_}, 1);
  // The next two dispatches take their workgroup counts from what was just written: byte 16 for
  // the current list, byte 0 for the previous one.
  encoder.barrier();
  initialize_pipeline_.dispatch_indirect(encoder, {&update_group_}, dispatch_, 16);
  // Initialize looks up last frame's values through the previous half's keys, so clearing those
  // keys any earlier would lose the radiance to carry over.
  encoder.barrier();
  clear_pipeline_.dispatch_indirect(encoder, {&update_group_}, dispatch_, 0);
  // Lets later passes see the carried-over values and reuse the previous work list's region.
  encoder.barrier();
}

}  // namespace graphics::pass::ray_marched
