// The composite pass on lavapipe, with primary texels and hash map slots written directly: sky pixels keep their
// colour, surfaces are lit by the direct light, the indirect radiance (or the ambient term) and the highlight, alpha
// is the luma, the dither stays within half a step, and the target follows the straight-to-swapchain flag.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/composite/ray_marched_composite_pass.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/dynamic_texture.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::GpuHarness;

// A float target shows the written values exactly; the pass works on any colour format.
constexpr VkFormat kFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
constexpr auto kWait = std::chrono::seconds(60);
constexpr std::uint32_t kNone = 0xffffffffu;

// Hash map words: the 32-byte layout, the two work-list lengths, then the data with four slots' values at word 16
// and the direct-light table at word 64.
constexpr std::uint32_t kValueOffset = 16;
constexpr std::uint32_t kDirectOffset = 64;
constexpr std::uint32_t kHeaderWords = 10;
constexpr std::uint32_t kDataWords = 80;

// One primary pass texel, in the primary pass's packing.
struct Surface {
  std::array<std::uint8_t, 3> color;
  std::uint32_t index = kNone;
  std::int8_t sunlight = 0;        // snorm: / 127
  std::uint16_t specular_half = 0;  // binary16
};

std::array<std::uint32_t, 4> encode(const Surface& s) {
  const std::uint32_t color = s.color[0] | (s.color[1] << 8) | (s.color[2] << 16);
  // Normal (0, 1, 0), then the sunlight term in the top byte.
  const std::uint32_t normal_sunlight =
      (127u << 8) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s.sunlight)) << 24);
  return {color, s.index, normal_sunlight, static_cast<std::uint32_t>(s.specular_half) << 16};
}

glm::vec3 color_of(const Surface& s) { return glm::vec3(s.color[0], s.color[1], s.color[2]) / 255.0f; }
float luma(glm::vec3 c) { return glm::dot(glm::vec3(0.299f, 0.587f, 0.114f), c); }

// The radiance hash map and its textures, as the pass sees them.
class Targets {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::gpu::GpuDevice>>;
  explicit Targets(Dependencies dependencies)
      : dependencies_(dependencies),
        primary_(device(), VK_FORMAT_R32G32B32A32_UINT, hal::gpu::kTextureBinding | hal::gpu::kTextureCopyDst, 4, 1),
        color_output_(device(), kFormat, hal::gpu::kTextureBinding | hal::gpu::kTextureRenderAttachment, 4, 1),
        hashmap_(device().create_buffer("Test hash map", 4 * (kHeaderWords + kDataWords),
                                        hal::gpu::kUsageStorage | hal::gpu::kUsageCopyDst)) {}

  const hal::gpu::DynamicTexture& primary_texture() const { return primary_; }
  const hal::gpu::DynamicTexture& color_output_texture() const { return color_output_; }
  const hal::gpu::Buffer& hashmap_buffer() const { return hashmap_; }
  bool targets_recreated() const { return recreated_; }
  bool straight_to_swapchain() const { return straight_; }

  void resize(std::uint32_t width, std::uint32_t height) {
    primary_.resize(device(), width, height);
    color_output_.resize(device(), width, height);
  }
  bool recreated_ = false;
  bool straight_ = false;

 private:
  hal::gpu::Device& device() { return dependencies_.get<hal::gpu::GpuDevice>()->device(); }

  Dependencies dependencies_;
  hal::gpu::DynamicTexture primary_;
  hal::gpu::DynamicTexture color_output_;
  hal::gpu::Buffer hashmap_;
};

class SceneBuffer {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::gpu::GpuDevice>>;
  explicit SceneBuffer(Dependencies dependencies)
      : buffer_(dependencies.get<hal::gpu::GpuDevice>()->device(), sizeof(scene::SceneProperties)) {}
  const hal::gpu::Buffer& buffer() const { return buffer_.buffer(); }
  const hal::gpu::FixedBuffer& fixed() const { return buffer_; }

 private:
  hal::gpu::FixedBuffer buffer_;
};

using Pass = BasicRayMarchedCompositePass<Targets, SceneBuffer>;

struct Slot {
  glm::vec3 radiance_sum{0.0f};
  float samples = 0.0f;
  std::array<std::uint8_t, 3> direct{0, 0, 0};
};

struct Fixture {
  GpuHarness gpu;
  scene::SceneProperties properties;

  Fixture() {
    gpu.context().flush(framework::InstallSystem::of<Pass>());
    properties.lighting.directional_light_color_ambient_intensity = {1.0f, 1.0f, 1.0f, 0.3f};
  }
  auto targets() { return gpu.context().get<Targets>(); }
  auto targets_mut() { return gpu.context().get_mut<Targets>(); }

  void write(const std::vector<Surface>& surfaces, const std::vector<Slot>& slots) {
    std::vector<std::uint32_t> texels;
    for (const Surface& s : surfaces)
      for (std::uint32_t word : encode(s)) texels.push_back(word);
    gpu.queue().write_texture(targets()->primary_texture().texture(), 0, 0, std::as_bytes(std::span(texels)));

    std::vector<std::uint32_t> map(kHeaderWords + kDataWords, 0u);
    map[1] = kValueOffset;  // value_offset
    map[4] = kDirectOffset;  // previous_worklist_offset: this frame's direct-light table
    map[5] = 3;              // slot_count_mask
    for (std::size_t i = 0; i < slots.size(); ++i) {
      for (int c = 0; c < 3; ++c)
        map[kHeaderWords + kValueOffset + 4 * i + c] = static_cast<std::uint32_t>(slots[i].radiance_sum[c] * 2048.0f);
      map[kHeaderWords + kValueOffset + 4 * i + 3] = static_cast<std::uint32_t>(slots[i].samples * 2048.0f);
      map[kHeaderWords + kDirectOffset + i] =
          slots[i].direct[0] | (slots[i].direct[1] << 8) | (slots[i].direct[2] << 16) | (255u << 24);
    }
    gpu.queue().write_buffer(targets()->hashmap_buffer(), 0, std::as_bytes(std::span(map)));
  }

  // Records the pass with `frame` as the window's frame and returns what the target holds.
  std::vector<glm::vec4> draw(const hal::gpu::Texture& frame, const hal::gpu::TextureView& frame_view) {
    gpu.context().get<SceneBuffer>()->fixed().write(gpu.queue(), std::as_bytes(std::span(&properties, 1)));
    hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Test frame");
    const VkCommandBuffer commands = encoder.vk_command_buffer();
    hal::gpu::transition(commands, frame.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    gpu.context().get<Pass>()->record(encoder, frame_view.vk_view(),
                                      {frame.descriptor().width, frame.descriptor().height});
    hal::gpu::transition(commands, frame.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    encoder.keep(frame_view.object());
    encoder.keep(frame.object());
    std::vector<hal::gpu::CommandBuffer> buffers;
    buffers.push_back(encoder.finish());
    gpu.queue().submit(std::move(buffers));
    EXPECT_TRUE(gpu.device().wait_idle(kWait));
    return read(targets()->straight_ ? frame : targets()->color_output_texture().texture());
  }
  std::vector<glm::vec4> draw() {
    const hal::gpu::Texture& target = targets()->color_output_texture().texture();
    const hal::gpu::Texture frame = make_frame(target.descriptor().width, target.descriptor().height);
    return draw(frame, gpu.device().create_view(frame, kFormat));
  }

  hal::gpu::Texture make_frame(std::uint32_t width, std::uint32_t height) {
    hal::gpu::TextureDescriptor descriptor;
    descriptor.label = "Test frame";
    descriptor.width = width;
    descriptor.height = height;
    descriptor.format = kFormat;
    descriptor.usage = hal::gpu::kTextureRenderAttachment;
    return gpu.device().create_texture(descriptor);
  }

  std::vector<glm::vec4> read(const hal::gpu::Texture& texture) {
    const auto bytes = gpu.device().read_texture(texture, kWait);
    EXPECT_TRUE(bytes.has_value());
    std::vector<glm::vec4> texels(bytes ? bytes.value().size() / sizeof(glm::vec4) : 0);
    if (bytes) std::memcpy(texels.data(), bytes.value().data(), texels.size() * sizeof(glm::vec4));
    return texels;
  }
};

// What the pass should write for a surface (the primary pass's quantised values, lit as the pass lights them).
glm::vec4 expected(const Surface& s, const std::vector<Slot>& slots, bool indirect, float ambient) {
  const glm::vec3 albedo = color_of(s);
  if (s.index == kNone) return {albedo, luma(albedo)};
  const Slot& slot = slots.at(s.index);
  const glm::vec3 direct = glm::vec3(slot.direct[0], slot.direct[1], slot.direct[2]) / 255.0f;
  const glm::vec4 radiance = indirect ? glm::vec4(slot.radiance_sum, slot.samples) : glm::vec4(glm::vec3(ambient), 1);
  const float specular = s.specular_half == 0x3400 ? 0.25f : 0.0f;
  const glm::vec3 diffuse =
      (static_cast<float>(s.sunlight) / 127.0f) * direct + glm::vec3(radiance) / std::max(radiance.w, 0.001f);
  const glm::vec3 color = diffuse * albedo + specular * direct;
  return {color, luma(color)};
}

void expect_near(glm::vec4 actual, glm::vec4 wanted, float tolerance) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[c], wanted[c], tolerance) << "channel " << c;
}

TEST(RayMarchedCompositePass, LightsSurfacesAndKeepsTheSky) {
  const std::vector<Slot> slots = {
      {},                                                 // no samples, no direct light
      {{1.0f, 0.5f, 0.25f}, 2.0f, {255, 0, 51}},          // two samples, red direct light
      {{0.0f, 0.0f, 0.0f}, 0.0f, {0, 255, 0}},            // no samples, green direct light
  };
  const std::vector<Surface> surfaces = {
      {{10, 200, 77}, kNone, 127, 0x3400},   // sky: the colour as stored, lighting ignored
      {{200, 100, 50}, 0, 127, 0},           // a slot with no samples adds nothing (and no NaN)
      {{255, 128, 0}, 1, 64, 0x3400},        // direct, indirect and highlight together
      {{90, 180, 30}, 2, 127, 0},            // direct light alone
  };
  struct Case {
    const char* name;
    bool indirect;
  };
  for (const Case& c : {Case{"indirect on", true}, Case{"indirect off: the ambient term", false}}) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.properties.indirect_array_sample_offset_dither.y = c.indirect ? 0u : scene::INDIRECT_LIGHTING_OFF;
    fixture.write(surfaces, slots);
    const std::vector<glm::vec4> out = fixture.draw();
    ASSERT_EQ(out.size(), surfaces.size());
    // No lighting and no dither touch the sky: exactly the decoded colour, its luma in alpha.
    const glm::vec3 sky = color_of(surfaces[0]);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[0][i], sky[i]);
    EXPECT_NEAR(out[0].a, luma(sky), 1e-6f);
    for (std::size_t i = 1; i < surfaces.size(); ++i) {
      SCOPED_TRACE(i);
      expect_near(out[i], expected(surfaces[i], slots, c.indirect, 0.3f), 1e-5f);
    }
    if (c.indirect) {
      EXPECT_EQ(glm::vec3(out[1]), glm::vec3(0.0f));
    } else {
      EXPECT_GT(out[1].r, 0.2f);  // the ambient term, though the slot has no samples
    }
  }
}

TEST(RayMarchedCompositePass, DitherStaysWithinHalfAStepAndAlphaKeepsTheUnditheredLuma) {
  Fixture fixture;
  // A new size, as after a resize: the pass reads the recreated primary texture in the same frame.
  fixture.targets_mut()->resize(16, 16);
  fixture.targets_mut()->recreated_ = true;
  fixture.gpu.context().flush(FramePrepare{});
  fixture.properties.indirect_array_sample_offset_dither.w = 1;
  const Surface sky{{128, 64, 32}, kNone, 0, 0};
  fixture.write(std::vector<Surface>(256, sky), {});
  const std::vector<glm::vec4> out = fixture.draw();
  ASSERT_EQ(out.size(), 256u);
  const glm::vec3 color = color_of(sky);
  int noisy = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const float noise = out[i].r - color.r;
    EXPECT_LE(std::abs(noise), 0.5f / 255.0f + 1e-6f);
    EXPECT_NEAR(out[i].g - color.g, noise, 1e-6f);  // the same value on every channel
    EXPECT_NEAR(out[i].b - color.b, noise, 1e-6f);
    EXPECT_NEAR(out[i].a, luma(color), 1e-6f);
    if (std::abs(noise) > 0.1f / 255.0f) ++noisy;
  }
  EXPECT_GT(noisy, 64);
}

TEST(RayMarchedCompositePass, WritesTheFrameOnlyWhenItGoesStraightToTheSwapchain) {
  Fixture fixture;
  const Surface first{{10, 20, 30}, kNone, 0, 0};
  const Surface second{{200, 150, 100}, kNone, 0, 0};
  const hal::gpu::Texture frame = fixture.make_frame(4, 1);
  const hal::gpu::TextureView frame_view = fixture.gpu.device().create_view(frame, kFormat);

  fixture.write(std::vector<Surface>(4, first), {});
  std::vector<glm::vec4> out = fixture.draw(frame, frame_view);  // into the colour output
  ASSERT_EQ(out.size(), 4u);
  for (const glm::vec4& texel : out) EXPECT_EQ(glm::vec3(texel), color_of(first));
  for (const glm::vec4& texel : fixture.read(frame)) EXPECT_EQ(texel, glm::vec4(0.0f));

  fixture.targets_mut()->straight_ = true;
  fixture.write(std::vector<Surface>(4, second), {});
  out = fixture.draw(frame, frame_view);  // into the frame
  ASSERT_EQ(out.size(), 4u);
  for (const glm::vec4& texel : out) EXPECT_EQ(glm::vec3(texel), color_of(second));
  for (const glm::vec4& texel : fixture.read(fixture.targets()->color_output_texture().texture()))
    EXPECT_EQ(glm::vec3(texel), color_of(first));
}

}  // namespace
}  // namespace graphics::pass::ray_marched
