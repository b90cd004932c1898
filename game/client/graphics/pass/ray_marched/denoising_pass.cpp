/*
 * Builds the GPU objects of a four-step compute filter and records its dispatches. The constructor
 * uploads a small parameter record per step and makes two bind groups that differ only in which
 * radiance texture is read and which is written. Recording a step then needs just its index: the
 * parity picks the bind group and a byte offset picks the record. The bind groups refer to
 * textures and buffers owned elsewhere, so they have to be rebuilt when those are replaced, before
 * the next recording.
 */
#include "game/client/graphics/pass/ray_marched/denoising_pass.h"

#include <cstring>

#include "graphics_ray_marched_shaders.h"

namespace graphics::pass::ray_marched {

namespace {

// The entries pair by position with those in create_bind_group, so change both together. The third
// is dynamic, which is why every dispatch supplies one offset.
hal::gpu::BindGroupLayout create_layout(hal::gpu::Device& device) {
  using hal::gpu::BindingKind;
  return hal::gpu::BindGroupLayout(device, "Denoising bind group layout",
                                   {{BindingKind::sampled_texture},
                                    {BindingKind::uniform_buffer},
                                    {BindingKind::dynamic_uniform_buffer},
                                    {BindingKind::sampled_texture},
                                    {BindingKind::storage_texture},
                                    {BindingKind::storage_buffer}});
}

}  // namespace

// For example, the third record has x = 3, so its taps lie 2^3 = 8 pixels apart, and y = 0 keeps
// it writing to a texture.
std::array<std::array<std::uint32_t, 4>, kDenoisingIterations> denoising_records() {
  return {{{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 1, 0, 0}}};
}

// create_bind_group reads iterations_ and layout_, so both must stay declared ahead of the two
// bind groups in the class.
DenoisingResources::DenoisingResources(hal::gpu::Device& device, const hal::gpu::Queue& queue,
                                       const RadianceHashmapResources& hashmap,
                                       const hal::gpu::Buffer& scene_properties)
    : iterations_(device, kDenoisingRecordBytes * kDenoisingIterations),
      layout_(create_layout(device)),
      first_parity_(create_bind_group(device, hashmap, scene_properties, false)),
      second_parity_(create_bind_group(device, hashmap, scene_properties, true)),
      pipeline_(device, "Denoising pipeline", shaders::denoising_comp, {&layout_}) {
  // The records never change: one staged write at construction.
  iterations_.write_staged(queue, [](std::span<std::byte> bytes) {
    // Each record fills only 16 of its 256 bytes; clearing first leaves the padding zero.
    std::memset(bytes.data(), 0, bytes.size());
    const auto records = denoising_records();
    for (std::uint32_t i = 0; i < kDenoisingIterations; ++i)
      std::memcpy(bytes.data() + i * kDenoisingRecordBytes, records[i].data(), sizeof(records[i]));
  });
}

hal::gpu::BindGroup DenoisingResources::create_bind_group(hal::gpu::Device& device,
                                                          const RadianceHashmapResources& hashmap,
                                                          const hal::gpu::Buffer& scene_properties,
                                                          bool second_parity) const {
  // Iteration 1 writes texture A, so the light the filter started from is overwritten. Iteration 3
  // reads B.
  const hal::gpu::DynamicTexture& input = second_parity ? hashmap.radiance_texture_b() : hashmap.radiance_texture_a();
  const hal::gpu::DynamicTexture& output = second_parity ? hashmap.radiance_texture_a() : hashmap.radiance_texture_b();
  // The buffer binding spans one record, and the dynamic offset slides that window: the last one
  // covers bytes 768 to 1023.
  return hal::gpu::BindGroup(device, "Denoising bind group", layout_,
                             {{.view = hashmap.primary_texture().view()},
                              {.buffer = scene_properties},
                              {.buffer = iterations_.buffer(), .size = kDenoisingRecordBytes},
                              {.view = input.view()},
                              {.view = output.view()},
                              {.buffer = hashmap.hashmap_buffer()}});
}

void DenoisingResources::rebuild_bind_groups(hal::gpu::Device& device, const RadianceHashmapResources& hashmap,
                                             const hal::gpu::Buffer& scene_properties) {
  // Each group names both radiance textures, so replacing either one makes both groups stale.
  first_parity_ = create_bind_group(device, hashmap, scene_properties, false);
  second_parity_ = create_bind_group(device, hashmap, scene_properties, true);
}

void DenoisingResources::record_iteration(hal::gpu::CommandEncoder& encoder, const RadianceHashmapResources& hashmap,
                                          std::uint32_t iteration) const {
  // Iteration 2 gives offset 512. An index of 4 would point past the 1024-byte buffer.
  dispatch_per_radiance_texel(encoder, pipeline_, {&bind_group(iteration)}, hashmap,
                              {static_cast<std::uint32_t>(iteration * kDenoisingRecordBytes)});
}

void DenoisingResources::record(hal::gpu::CommandEncoder& encoder, const RadianceHashmapResources& hashmap) const {
  // Ascending order matters, as each iteration reads the texture the one before it wrote.
  for (std::uint32_t i = 0; i < kDenoisingIterations; ++i) record_iteration(encoder, hashmap, i);
}

}  // namespace graphics::pass::ray_marched
