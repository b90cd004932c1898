/*
 * Builds the GPU objects for sky shading when a SkyboxObjects is constructed. The CPU-made noise
 * levels go through the queue into a texture, which one bind group joins with a sampler and a
 * uniform buffer whose contents are written later.
 */
#include "game/client/graphics/pass/ray_marched/skybox_resources.h"

#include <vector>

#include "game/client/graphics/pass/ray_marched/tables.h"

namespace graphics::pass::ray_marched {

namespace {

hal::gpu::TextureView create_cloud_noise(hal::gpu::Device& device, const hal::gpu::Queue& queue) {
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Material atlas";
  descriptor.width = kCloudNoiseSide;
  descriptor.height = kCloudNoiseSide;
  descriptor.mip_levels = kCloudNoiseLevels;
  descriptor.format = VK_FORMAT_R8_UNORM;
  descriptor.usage = hal::gpu::kTextureBinding | hal::gpu::kTextureCopyDst;
  const hal::gpu::Texture texture = device.create_texture(descriptor);
  const std::vector<std::vector<std::uint8_t>> levels = cloud_noise_levels();
  // Entry k fills mip level k, so cloud_noise_levels must return no more than kCloudNoiseLevels
  // entries.
  for (std::uint32_t k = 0; k < levels.size(); ++k)
    queue.write_texture(texture, k, 0, std::as_bytes(std::span(levels[k])));
  return device.create_view(texture, descriptor.format);
}

hal::gpu::Sampler::Descriptor cloud_sampler() {
  hal::gpu::Sampler::Descriptor descriptor;
  // The noise is tileable, so repeating it continues the pattern without a seam where coordinates
  // leave 0 to 1.
  descriptor.address = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  descriptor.filter = VK_FILTER_LINEAR;
  descriptor.mipmap = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  return descriptor;
}

}  // namespace

// Members initialize in the header's declaration order, so bind_group must stay declared after the
// four it refers to.
SkyboxObjects::SkyboxObjects(hal::gpu::Device& device, const hal::gpu::Queue& queue)
    : input(device, sizeof(SkyboxInput)),
      cloud_noise(create_cloud_noise(device, queue)),
      sampler(device, "Cloud noise sampler", cloud_sampler()),
      layout(device, "Skybox bind group layout",
             {{hal::gpu::BindingKind::uniform_buffer}, {hal::gpu::BindingKind::sampled_texture},
              {hal::gpu::BindingKind::sampler}}),
      bind_group(device, "Skybox bind group", layout,
                 {{.buffer = input.buffer()}, {.view = cloud_noise}, {.sampler = &sampler}}) {}

}  // namespace graphics::pass::ray_marched
