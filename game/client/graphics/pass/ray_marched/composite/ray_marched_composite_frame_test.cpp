// The composite pass among the renderer's systems on the offscreen surface: the radiance hash map's targets and
// straight-to-swapchain flag, the scene properties uniform and the frame phases. Each frame fills the primary texture
// with one sky colour and records the pass; the colour lands in the frame or the colour output as the flag says (the
// frame only when it has the render size), and after a resize the first frame already reads the new primary texture.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/composite/ray_marched_composite_pass.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/client/state/game_context.h"
#include "game/world/entity_world.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::GpuHarness;
using testing::OffscreenEncoder;
using testing::OffscreenFrameDriver;
using testing::OffscreenSurface;
using OffscreenRadianceHashmap = BasicRadianceHashmap<OffscreenSurface>;
using OffscreenProperties = scene::BasicScenePropertiesBuffer<OffscreenSurface>;
using OffscreenComposite = BasicRayMarchedCompositePass<OffscreenRadianceHashmap, OffscreenProperties>;

using Texel = std::array<std::uint8_t, 4>;

// Stands in for the compute passes and the frame's recording: sky texels of `color` everywhere, then the composite.
class FrameProbe {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<OffscreenEncoder>, framework::Shared<hal::gpu::GpuDevice>,
                              framework::Shared<OffscreenRadianceHashmap>, framework::Shared<OffscreenComposite>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&FrameProbe::on_render); }
  explicit FrameProbe(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_render(const FrameRender&) {
    const hal::gpu::DynamicTexture& primary = dependencies_.get<OffscreenRadianceHashmap>()->primary_texture();
    const std::uint32_t packed = color[0] | (color[1] << 8) | (color[2] << 16);
    std::vector<std::uint32_t> texels;
    for (std::uint32_t i = 0; i < primary.width() * primary.height(); ++i)
      texels.insert(texels.end(), {packed, 0xffffffffu, 0u, 0u});
    dependencies_.get<hal::gpu::GpuDevice>()->queue().write_texture(primary.texture(), 0, 0,
                                                                    std::as_bytes(std::span(texels)));
    auto encoder_system = dependencies_.get<OffscreenEncoder>();
    const auto view = encoder_system->swapchain_view();
    auto encoder = encoder_system->borrow();
    dependencies_.get<OffscreenComposite>()->record(*encoder, view.view, view.surface->extent());
  }

  std::array<std::uint32_t, 3> color{0, 0, 0};

 private:
  Dependencies dependencies_;
};

std::uint8_t srgb(float linear) {
  const float encoded = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::lround(std::clamp(encoded, 0.0f, 1.0f) * 255.0f));
}

// The sky colour as an sRGB target stores it, the luma in the linear alpha channel.
Texel stored(const std::array<std::uint32_t, 3>& color) {
  const float r = color[0] / 255.0f, g = color[1] / 255.0f, b = color[2] / 255.0f;
  const float luma = 0.299f * r + 0.587f * g + 0.114f * b;
  return {srgb(r), srgb(g), srgb(b), static_cast<std::uint8_t>(std::lround(luma * 255.0f))};
}

// Every texel of the width x height corner of a `stride` wide image within 3 steps (the dither moves dark
// channels of an sRGB target by up to about 1.5) of `expected`.
void expect_corner(const std::vector<std::byte>& bytes, std::uint32_t stride, std::uint32_t width,
                   std::uint32_t height, Texel expected) {
  ASSERT_GE(bytes.size(), 4u * stride * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < 4; ++c) {
        const int actual = static_cast<int>(bytes[4 * (y * stride + x) + c]);
        ASSERT_NEAR(actual, expected[c], 3) << "pixel " << x << ", " << y << " channel " << c;
      }
}

TEST(RayMarchedCompositePassFrame, TargetFollowsTheStraightFlagAndTheBindGroupFollowsAResize) {
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                framework::InstallSystem::of<game::world::EntityWorld>());
  const ecs::Entity player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
  context.get_mut<client::state::GameContext>()->set_player(player);
  context.flush(framework::InstallSystem::of<OffscreenFrameDriver>(), framework::InstallSystem::of<FrameProbe>());

  struct Frame {
    std::uint32_t frame_width, frame_height;  // the held frame
    std::uint32_t width, height;              // the window, and so the render size
    bool antialiasing;
    std::array<std::uint32_t, 3> color;
    bool straight;    // the hash map's flag
    bool into_frame;  // where the composite draws
  };
  const Frame frames[] = {
      {32, 18, 32, 18, false, {200, 40, 90}, true, true},     // render size = window size: into the frame
      {32, 18, 32, 18, true, {30, 160, 220}, false, false},   // antialiasing: into the colour output
      {20, 10, 20, 10, false, {120, 250, 10}, true, true},    // a new size: the new primary texture, into the frame
      {20, 10, 20, 10, true, {90, 90, 90}, false, false},
      // The window already resized but the held frame still at its old size: never into the frame.
      {20, 10, 16, 8, false, {10, 60, 200}, true, false},
      {20, 10, 24, 12, false, {60, 10, 200}, true, false},
  };
  Texel frame_holds{0, 0, 0, 0};
  for (const Frame& f : frames) {
    SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height << " in " << f.frame_width << "x"
                                      << f.frame_height << " aa " << f.antialiasing);
    const VkExtent2D held = context.get<OffscreenSurface>()->extent();
    if (held.width != f.frame_width || held.height != f.frame_height)
      context.get_mut<OffscreenSurface>()->resize_frame(f.frame_width, f.frame_height);
    context.get_mut<OffscreenSurface>()->set_window_size(f.width, f.height);
    context.get_mut<hal::GraphicsSettings>()->get_mut().antialiasing = f.antialiasing;
    context.get_mut<FrameProbe>()->color = f.color;
    context.flush(timing::FrameTick{});
    ASSERT_TRUE(gpu.device().wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(context.get<OffscreenRadianceHashmap>()->straight_to_swapchain(), f.straight);

    const auto frame = gpu.device().read_texture(context.get<OffscreenSurface>()->texture());
    ASSERT_TRUE(frame.has_value());
    if (f.into_frame) {
      frame_holds = stored(f.color);
    } else {
      const auto output =
          gpu.device().read_texture(context.get<OffscreenRadianceHashmap>()->color_output_texture().texture());
      ASSERT_TRUE(output.has_value());
      expect_corner(output.value(), f.width, f.width, f.height, stored(f.color));
    }
    // The frame keeps the last colour drawn into it (a new frame reads zero).
    if (held.width != f.frame_width || held.height != f.frame_height) frame_holds = f.into_frame ? frame_holds : Texel{};
    expect_corner(frame.value(), f.frame_width, f.frame_width, f.frame_height, frame_holds);
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
