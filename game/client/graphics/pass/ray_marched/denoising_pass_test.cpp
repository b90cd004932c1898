#include "game/client/graphics/pass/ray_marched/denoising_pass.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/lighting_test_fixture.h"
#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::pass::ray_marched {
namespace {

using graphics::testing::GpuHarness;
using testing::LightingFixture;
using testing::PrimaryPixel;

// The four iterations over a picture: primary pixels and radiance texture A, then the slots' value words.
struct Denoise {
  Denoise(GpuHarness& gpu, scene::RenderSize size)
      : size(size), fixture(gpu, size), pass(gpu.device(), gpu.queue(), fixture.map(), fixture.properties_buffer()) {}

  std::vector<glm::uvec4> run(const std::vector<PrimaryPixel>& pixels, const std::vector<glm::vec3>& radiance) {
    fixture.write_primary(pixels);
    fixture.write_radiance_a(radiance);
    fixture.write_properties();
    EXPECT_TRUE(fixture.run([&](hal::gpu::CommandEncoder& encoder) { pass.record(encoder, fixture.map()); }))
        << "the denoiser did not finish";
    return fixture.values();
  }

  scene::RenderSize size;
  LightingFixture fixture;
  DenoisingResources pass;
};

// (red, green, blue, count) in accumulator units, each within one unit of truncation.
void expect_sample(const glm::uvec4& value, glm::vec3 radiance, std::uint32_t samples, const std::string& where) {
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(double(value[c]), samples * double(radiance[c]) * ACCUMULATOR_DIVISOR, 1.0 * samples)
        << where << " channel " << c;
  EXPECT_EQ(value.w, samples * ACCUMULATOR_DIVISOR) << where;
}

TEST(DenoisingPass, TheRecordsAreWrittenOnce) {
  EXPECT_EQ(denoising_records()[0], (std::array<std::uint32_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(denoising_records()[3], (std::array<std::uint32_t, 4>{4, 1, 0, 0}));
  GpuHarness gpu;
  Denoise d(gpu, {4, 4});
  const std::vector<std::byte> bytes = gpu.read(d.pass.iteration_buffer());
  ASSERT_EQ(bytes.size(), 1024u);
  std::vector<std::uint32_t> words(256);
  std::memcpy(words.data(), bytes.data(), 1024);
  for (std::uint32_t i = 0; i < 4; ++i) {
    for (std::uint32_t w = 0; w < 64; ++w) {
      const std::uint32_t expected = w < 4 ? denoising_records()[i][w] : 0u;
      ASSERT_EQ(words[64 * i + w], expected) << "record " << i << " word " << w;
    }
  }
}

TEST(DenoisingPass, AFlatFieldStaysFlatAndEveryPixelAddsOneSample) {
  // An odd size: the last column and row of blocks have pixels outside the picture, and the offset within the
  // block moves the base pixel (clamped at the edge).
  for (glm::uvec2 offset : {glm::uvec2(0, 0), glm::uvec2(1, 1), glm::uvec2(1, 0)}) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset.x << " " << offset.y);
    GpuHarness gpu;
    Denoise d(gpu, {7, 5});
    d.fixture.properties().indirect_array_sample_offset_dither = {0, offset.x, offset.y, 0};
    std::vector<PrimaryPixel> pixels;
    for (std::uint32_t i = 0; i < 35; ++i) pixels.push_back({i, {0, 1, 0}, 40.0f});
    const glm::vec3 value(0.25f, 0.5f, 1.5f);
    const auto values = d.run(pixels, std::vector<glm::vec3>(4 * 3, value));
    for (std::uint32_t i = 0; i < 35; ++i) expect_sample(values[i], value, 1, "pixel " + std::to_string(i));
  }
}

TEST(DenoisingPass, AnIsolatedTexelPassesUnchanged) {
  GpuHarness gpu;
  Denoise d(gpu, {8, 8});
  std::vector<PrimaryPixel> pixels(64);
  pixels[2 * 8 + 2] = {7, {1, 0, 0}, 12.0f};  // the even pixel of block (1, 1); its three others show sky
  std::vector<glm::vec3> radiance(16, glm::vec3(9.0f));
  radiance[1 * 4 + 1] = {0.125f, 0.75f, 2.0f};
  const auto values = d.run(pixels, radiance);
  expect_sample(values[7], {0.125f, 0.75f, 2.0f}, 1, "slot 7");
  for (std::uint32_t s = 0; s < d.fixture.capacity(); ++s) {
    if (s == 7) continue;
    EXPECT_EQ(values[s], glm::uvec4(0)) << "slot " << s;
  }
}

TEST(DenoisingPass, ASharedSlotReceivesASamplePerPixel) {
  GpuHarness gpu;
  Denoise d(gpu, {4, 4});
  // The block (0, 0) shows one voxel face (slot 3), the others slot 9 except one pixel of sky.
  std::vector<PrimaryPixel> pixels(16, PrimaryPixel{9, {0, 0, 1}, 30.0f});
  for (std::uint32_t p : {0u, 1u, 4u, 5u}) pixels[p] = {3, {0, 0, 1}, 30.0f};
  pixels[15] = PrimaryPixel{};
  const auto values = d.run(pixels, std::vector<glm::vec3>(4, glm::vec3(0.5f)));
  expect_sample(values[3], glm::vec3(0.5f), 4, "slot 3");
  expect_sample(values[9], glm::vec3(0.5f), 11, "slot 9");
}

TEST(DenoisingPass, AccumulatorsSaturateInsteadOfWrapping) {
  // One cell on every pixel of an 8 x 8 picture: 64 samples of (0.5, 1, 2), that is 1024, 2048 and 4096 units a
  // sample and 2048 for the count. Each case starts the slot's words near the top; the sums that fit stay exact.
  constexpr std::uint32_t kMax = 0xFFFF'FFFFu;
  const glm::uvec4 added = 64u * glm::uvec4(1024, 2048, 4096, ACCUMULATOR_DIVISOR);
  struct Case {
    const char* name;
    glm::uvec4 start;
    glm::uvec4 expected;
  };
  const Case cases[] = {
      {"every sum fits exactly", glm::uvec4(kMax) - added, glm::uvec4(kMax)},
      {"the count one unit over", {0, 0, 0, kMax - added.w + 1}, {added.x, added.y, added.z, kMax}},
      {"the count tops out after ten samples",
       {0, 0, 0, kMax - 10 * ACCUMULATOR_DIVISOR},
       {added.x, added.y, added.z, kMax}},
      {"every word already at the top", glm::uvec4(kMax), glm::uvec4(kMax)},
      {"one colour wraps", {kMax - 5000, 7, 0, 3}, {kMax, 7 + added.y, added.z, 3 + added.w}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuHarness gpu;
    Denoise d(gpu, {8, 8});
    d.fixture.write_value(3, c.start);
    const auto values = d.run(std::vector<PrimaryPixel>(64, PrimaryPixel{3, {0, 1, 0}, 20.0f}),
                              std::vector<glm::vec3>(16, glm::vec3(0.5f, 1.0f, 2.0f)));
    EXPECT_EQ(values[3], c.expected);
  }
}

TEST(DenoisingPass, EdgesOfDistanceAndNormalStopTheBlur) {
  struct Case {
    const char* name;
    PrimaryPixel right;  // the right half; the left half is slot 1 at distance 10, normal +y
    float tolerance;     // how far the left half may move towards the right half's light
  };
  const Case cases[] = {
      {"distance", {2, {0, 1, 0}, 100.0f}, 0.0f},
      {"far hit", {2, {0, 1, 0}, 65504.0f}, 0.0f},
      {"normal", {2, {1, 0, 0}, 10.0f}, 0.01f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuHarness gpu;
    Denoise d(gpu, {16, 8});
    std::vector<PrimaryPixel> pixels;
    std::vector<glm::vec3> radiance;
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 16; ++x) pixels.push_back(x < 8 ? PrimaryPixel{1, {0, 1, 0}, 10.0f} : c.right);
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) radiance.push_back(x < 4 ? glm::vec3(1.0f) : glm::vec3(0.0f));
    const auto values = d.run(pixels, radiance);
    // 64 pixels each add one sample to their half's slot.
    EXPECT_EQ(values[1].w, 64 * ACCUMULATOR_DIVISOR);
    EXPECT_EQ(values[2].w, 64 * ACCUMULATOR_DIVISOR);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_GE(values[1][ch], std::uint32_t(64 * ACCUMULATOR_DIVISOR * (1.0f - c.tolerance)) - 64) << ch;
      EXPECT_LE(values[2][ch], std::uint32_t(64 * ACCUMULATOR_DIVISOR * c.tolerance)) << ch;
    }
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
