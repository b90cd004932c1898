#include "game/client/graphics/pass/ray_marched/hemisphere_noise.h"

#include <array>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/tables.h"
#include "game/client/graphics/testing/gpu_harness.h"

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
  for (const Case& c : cases) EXPECT_EQ(hemisphere_noise_texel(c.u, c.v), c.texel) << int{c.u} << " " << int{c.v};
}

TEST(HemisphereNoise, TheTableHasItsDistributions) {
  std::array<int, 256> block1{};
  for (std::size_t i = 0; i < 65'536; ++i) ++block1[kHemisphereNoiseTable[i]];
  for (int v = 0; v < 256; ++v) EXPECT_EQ(block1[v], 256) << "block 1 value " << v;
  std::array<int, 256> a{};
  for (std::uint32_t y = 0; y < 128; ++y)
    for (std::uint32_t x = 0; x < 128; ++x) ++a[noise_a(x, y)];
  for (int v = 0; v < 256; ++v) EXPECT_EQ(a[v], 64) << "A takes value " << v;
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
      const auto expected = hemisphere_noise_texel(noise_a(x, y) ^ layer_s(layer), noise_b(x, y) ^ layer_t(layer));
      EXPECT_EQ(std::memcmp(&texels[at], expected.data(), 4), 0) << layer << " " << x << " " << y;
    }
  for (std::size_t at = 0; at < texels.size(); at += 4) {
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
    ASSERT_EQ(bytes.value().size(), 65'536u);
    EXPECT_EQ(std::memcmp(bytes.value().data(), &texels[65'536 * layer], 65'536), 0) << "layer " << layer;
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
