/*
 * Pins down the hemisphere noise from the bottom up: the formula that turns two bytes into a
 * texel, the distribution of the byte table, the assembled texel array, the tangent frame that
 * turns a sample towards a normal, and the uploaded texture. Later tests build their expected
 * values from functions that earlier ones check, so the first failure is the best place to start.
 * The last test compares a compute shader's samples with the C++ path, which keeps the two in
 * step.
 */
#include "game/client/graphics/pass/ray_marched/hemisphere_noise.h"

#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/tables.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "graphics_ray_marched_tests_shaders.h"

namespace graphics::pass::ray_marched {
namespace {

TEST(HemisphereNoise, TexelFormula) {
  struct Case {
    std::uint8_t u, v;
    std::array<std::uint8_t, 4> texel;
  };
  // r = 0.5 + 0.5 sqrt(u) sin(2 pi V / 255), g = sqrt(1 - u), b = 0.5 + 0.5 sqrt(u) cos(...), u = U / 255; x 255,
  // truncated.
  const Case cases[] = {
      {0, 0, {127, 255, 127, 0}},     {255, 0, {127, 0, 255, 0}},     {255, 64, {254, 0, 126, 0}},
      {64, 128, {126, 220, 63, 0}},   {200, 17, {173, 118, 230, 0}},  {128, 191, {37, 179, 126, 0}},
  };
  // For U = 255, V = 64 the sine is almost 1 and the cosine about -0.006, so r is just under 255
  // and b about 126.7. Truncation stores 254 and 126 where rounding would store 255 and 127.
  for (const Case& c : cases) EXPECT_EQ(hemisphere_noise_texel(c.u, c.v), c.texel) << int{c.u} << " " << int{c.v};
}

TEST(HemisphereNoise, TheTableHasItsDistributions) {
  std::array<int, 256> block1{};
  for (std::size_t i = 0; i < 65'536; ++i) ++block1[kHemisphereNoiseTable[i]];
  for (int v = 0; v < 256; ++v) EXPECT_EQ(block1[v], 256) << "block 1 value " << v;
  // The 16,384 texels of a layer share out evenly, 64 per byte value. This makes U uniform, which
  // the cosine weighting rests on.
  std::array<int, 256> a{};
  for (std::uint32_t y = 0; y < 128; ++y)
    for (std::uint32_t x = 0; x < 128; ++x) ++a[noise_a(x, y)];
  for (int v = 0; v < 256; ++v) EXPECT_EQ(a[v], 64) << "A takes value " << v;
  // The second block has 8 bytes per texel and 1,024 per row, with A at byte 0 and B at byte 1:
  // texel (3, 5) finds A at 65,536 + 5,120 + 24 = 70,680.
  EXPECT_EQ(noise_a(3, 5), kHemisphereNoiseTable[65'536 + 1'024 * 5 + 8 * 3]);
  EXPECT_EQ(noise_b(3, 5), kHemisphereNoiseTable[65'536 + 1'024 * 5 + 8 * 3 + 1]);
  EXPECT_EQ(layer_t(7), kHemisphereNoiseTable[256 * 7 + 1]);
}

TEST(HemisphereNoise, TexelsAreLayerByLayerDirectionsOfTheUpperHemisphere) {
  const std::vector<std::uint8_t> texels = hemisphere_noise_texels();
  ASSERT_EQ(texels.size(), 524'288u);
  for (std::uint32_t layer : {0u, 5u, 7u})
    for (auto [x, y] : {std::pair{0u, 0u}, {127u, 3u}, {64u, 127u}}) {
      const std::size_t at = 4 * ((std::size_t{layer} * 128 + y) * 128 + x);
      // XOR with a constant only permutes the 256 byte values, so a layer keeps the even
      // distribution of A whatever its own byte is.
      const auto expected = hemisphere_noise_texel(noise_a(x, y) ^ layer_s(layer), noise_b(x, y) ^ layer_t(layer));
      EXPECT_EQ(std::memcmp(&texels[at], expected.data(), 4), 0) << layer << " " << x << " " << y;
    }
  for (std::size_t at = 0; at < texels.size(); at += 4) {
    // x and z are stored shifted from [-1, 1] to [0, 1]; y needs no shift because it is never
    // negative. Truncation costs less than 2/255 in x and z and 1/255 in y, at most about 0.012 in
    // length, which the tolerance covers.
    const glm::vec3 d(2 * texels[at] / 255.0f - 1, texels[at + 1] / 255.0f, 2 * texels[at + 2] / 255.0f - 1);
    ASSERT_NEAR(glm::length(d), 1.0f, 0.02f) << at;
    ASSERT_EQ(texels[at + 3], 0);
  }
}

TEST(HemisphereNoise, TangentFrames) {
  const TangentFrame up = tangent_frame({0, 1, 0});
  EXPECT_EQ(up.tangent, glm::vec3(0, 0, 1));
  EXPECT_EQ(up.bitangent, glm::vec3(-1, 0, 0));
  const glm::vec3 v(0.3f, 0.8f, -0.52f);
  const HemisphereSample sample = random_hemisphere_vector({0, 1, 0}, v);
  // v.x goes along the tangent, v.y along the normal and v.z along the bitangent: 0.3 (0, 0, 1) +
  // 0.8 (0, 1, 0) - 0.52 (-1, 0, 0) = (0.52, 0.8, 0.3).
  EXPECT_EQ(sample.direction, glm::vec3(-v.z, v.y, v.x));
  EXPECT_FLOAT_EQ(sample.pdf, 1.6f);
  const TangentFrame x = tangent_frame({1, 0, 0});
  EXPECT_EQ(x.tangent, glm::vec3(0, 1, 0));
  EXPECT_EQ(x.bitangent, glm::vec3(0, 0, -1));
  // Any normal: an orthonormal frame whose directions keep the cosine with the normal.
  const glm::vec3 n = glm::normalize(glm::vec3(0.2f, -0.5f, 0.84f));
  const TangentFrame f = tangent_frame(n);
  EXPECT_NEAR(glm::dot(f.tangent, n), 0, 1e-6f);
  EXPECT_NEAR(glm::dot(f.bitangent, n), 0, 1e-6f);
  EXPECT_NEAR(glm::dot(f.tangent, f.bitangent), 0, 1e-6f);
  EXPECT_NEAR(glm::dot(random_hemisphere_vector(n, v).direction, n), v.y, 1e-6f);
}

TEST(HemisphereNoise, TheTextureHoldsEveryLayer) {
  graphics::testing::GpuHarness gpu;
  const hal::gpu::TextureView view = create_hemisphere_noise_texture(gpu.device(), gpu.queue());
  const hal::gpu::TextureDescriptor& d = view.texture().descriptor();
  EXPECT_EQ(d.label, "Cosine hemisphere noise texture");
  EXPECT_EQ(d.array_layers, 8u);
  EXPECT_EQ(d.format, VK_FORMAT_R8G8B8A8_UNORM);
  const std::vector<std::uint8_t> texels = hemisphere_noise_texels();
  for (std::uint32_t layer : {0u, 3u, 7u}) {
    auto bytes = gpu.device().read_texture_level(view.texture(), 0, layer);
    ASSERT_TRUE(bytes.has_value());
    // 128 x 128 texels of 4 bytes. Asserted first because memcmp would read beyond a shorter
    // result.
    ASSERT_EQ(bytes.value().size(), 65'536u);
    EXPECT_EQ(std::memcmp(bytes.value().data(), &texels[65'536 * layer], 65'536), 0) << "layer " << layer;
  }
}

TEST(HemisphereNoise, TheShadersDrawTheSameSamples) {
  // Uploaded byte for byte, so the field order and the 32-byte stride must match the shader's
  // buffer.
  struct SampleCase {
    glm::vec4 normal;
    glm::uvec4 pixel_layer;
  };
  const std::vector<SampleCase> cases{
      {{0, 1, 0, 0}, {0, 0, 0, 0}},
      {{1, 0, 0, 0}, {130, 5, 3, 0}},
      {{1, 0, 0, 0}, {2, 133, 3, 0}},  // 128 pixels on: the same texel
      {glm::vec4(glm::normalize(glm::vec3(0.2f, -0.5f, 0.84f)), 0), {127, 127, 7, 0}},
      {{0, 0, -1, 0}, {64, 1, 5, 0}},
  };
  graphics::testing::GpuHarness gpu;
  const hal::gpu::TextureView noise = create_hemisphere_noise_texture(gpu.device(), gpu.queue());
  graphics::testing::ComputeKernel kernel(
      gpu.device(), kernels::hemisphere_probe_comp,
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  const hal::gpu::Buffer input = gpu.upload(std::as_bytes(std::span(cases)));
  const hal::gpu::Buffer output =
      gpu.device().create_buffer("Hemisphere samples", 16 * cases.size(), hal::gpu::kUsageStorage);
  gpu.run(kernel, {{{}, noise}, {input}, {output}}, {1, 1, 1});
  const std::vector<std::byte> bytes = gpu.read(output);
  std::vector<glm::vec4> samples(cases.size());
  std::memcpy(samples.data(), bytes.data(), bytes.size());

  const std::vector<std::uint8_t> texels = hemisphere_noise_texels();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const glm::uvec4 p = cases[i].pixel_layer;
    // The mask repeats the noise every 128 pixels: (130, 5) and (2, 133) both become (2, 5), in
    // layer 3 at byte 4 x ((3 x 128 + 5) x 128 + 2) = 199,176.
    const std::size_t at = 4 * ((std::size_t{p.z} * 128 + (p.y & 127)) * 128 + (p.x & 127));
    const glm::vec3 v = glm::normalize(glm::vec3(2 * texels[at] / 255.0f - 1, texels[at + 1] / 255.0f,
                                                 2 * texels[at + 2] / 255.0f - 1));
    const HemisphereSample expected = random_hemisphere_vector(glm::vec3(cases[i].normal), v);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(samples[i][c], expected.direction[c], 1e-5f) << c;
    EXPECT_NEAR(samples[i].w, expected.pdf, 1e-5f);
    EXPECT_GE(glm::dot(glm::vec3(samples[i]), glm::vec3(cases[i].normal)), 0.0f);
  }
  EXPECT_EQ(samples[1], samples[2]);
}

}  // namespace
}  // namespace graphics::pass::ray_marched
