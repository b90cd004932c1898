/*
 * Turns a byte table into a layered texture of directions on a hemisphere, and gives the CPU form
 * of rotating such a direction around a surface normal. Table bytes for a texel are mixed with two
 * bytes for its layer, mapped to a direction and packed into four channels. The upload then cuts
 * the resulting array into equal slices, one per layer.
 */
#include "game/client/graphics/pass/ray_marched/hemisphere_noise.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <glm/geometric.hpp>

#include "game/client/graphics/pass/ray_marched/tables.h"

namespace graphics::pass::ray_marched {

namespace {

constexpr std::size_t kBlock2 = 65'536;

// The cast truncates, so 0.5 becomes 127, not 128.
std::uint8_t channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(value * 255.0f, 0.0f, 255.0f));
}

}  // namespace

// A row is 128 entries of 8 bytes, hence the 1024 stride; x and y must stay below 128.
std::uint8_t noise_a(std::uint32_t x, std::uint32_t y) { return kHemisphereNoiseTable[kBlock2 + 1024 * y + 8 * x]; }
std::uint8_t noise_b(std::uint32_t x, std::uint32_t y) {
  return kHemisphereNoiseTable[kBlock2 + 1024 * y + 8 * x + 1];
}
std::uint8_t layer_s(std::uint32_t layer) { return kHemisphereNoiseTable[256 * layer]; }
std::uint8_t layer_t(std::uint32_t layer) { return kHemisphereNoiseTable[256 * layer + 1]; }

// Bytes 0 and 0 give the pole, stored as (127, 255, 127, 0); bytes 255 and 0 give rho = 1 on the
// rim, stored as (127, 0, 255, 0).
std::array<std::uint8_t, 4> hemisphere_noise_texel(std::uint8_t u_byte, std::uint8_t v_byte) {
  const float u = static_cast<float>(u_byte) / 255.0f;
  const float rho = std::sqrt(u);
  const float phi = 6.2831855f * static_cast<float>(v_byte) / 255.0f;
  return {channel(0.5f + 0.5f * rho * std::sin(phi)), channel(std::sqrt(1.0f - u)),
          channel(0.5f + 0.5f * rho * std::cos(phi)), 0};
}

std::vector<std::uint8_t> hemisphere_noise_texels() {
  std::vector<std::uint8_t> texels;
  texels.reserve(std::size_t{4} * kHemisphereNoiseSide * kHemisphereNoiseSide * kHemisphereNoiseLayers);
  for (std::uint32_t layer = 0; layer < kHemisphereNoiseLayers; ++layer)
    for (std::uint32_t y = 0; y < kHemisphereNoiseSide; ++y)
      for (std::uint32_t x = 0; x < kHemisphereNoiseSide; ++x) {
        // XOR with a fixed byte only permutes the 256 byte values, so a layer reorders the pattern
        // without favouring any direction.
        const auto texel = hemisphere_noise_texel(noise_a(x, y) ^ layer_s(layer), noise_b(x, y) ^ layer_t(layer));
        texels.insert(texels.end(), texel.begin(), texel.end());
      }
  return texels;
}

hal::gpu::TextureView create_hemisphere_noise_texture(hal::gpu::Device& device, const hal::gpu::Queue& queue) {
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Cosine hemisphere noise texture";
  descriptor.width = kHemisphereNoiseSide;
  descriptor.height = kHemisphereNoiseSide;
  descriptor.array_layers = kHemisphereNoiseLayers;
  descriptor.format = VK_FORMAT_R8G8B8A8_UNORM;
  descriptor.usage = hal::gpu::kTextureBinding | hal::gpu::kTextureCopyDst;
  const hal::gpu::Texture texture = device.create_texture(descriptor);
  const std::vector<std::uint8_t> texels = hemisphere_noise_texels();
  const std::size_t layer_bytes = std::size_t{4} * kHemisphereNoiseSide * kHemisphereNoiseSide;
  // The slices rely on hemisphere_noise_texels putting layers outermost: layer 3 starts at byte 3
  // * 65,536 = 196,608.
  for (std::uint32_t layer = 0; layer < kHemisphereNoiseLayers; ++layer)
    queue.write_texture(texture, 0, layer,
                        std::as_bytes(std::span(texels).subspan(layer * layer_bytes, layer_bytes)));
  return device.create_view(texture, descriptor.format);
}

TangentFrame tangent_frame(glm::vec3 normal) {
  // The helper axis must not be parallel to the normal, or the cross product is zero and cannot be
  // normalised. A normal of (1, 0, 0) picks z and gets the tangent (0, 1, 0).
  const glm::vec3 other = std::abs(normal.z) < std::abs(normal.x) ? glm::vec3(0, 0, 1) : glm::vec3(1, 0, 0);
  const glm::vec3 t = glm::normalize(glm::cross(other, normal));
  return {t, glm::cross(t, normal)};
}

// The normal must have unit length: v.y is then the cosine to it, and the result keeps v's length.
HemisphereSample random_hemisphere_vector(glm::vec3 normal, glm::vec3 v) {
  const TangentFrame frame = tangent_frame(normal);
  return {v.x * frame.tangent + v.y * normal + v.z * frame.bitangent, 2.0f * v.y};
}

}  // namespace graphics::pass::ray_marched
