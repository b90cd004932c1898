// Whole frames of the renderer on lavapipe: terrain chunks under a daytime sky, seen from above the hills looking
// slightly down. The picture is the same in two separate runs, shows the sky in its upper rows and lit ground in its
// lower ones, and is left as test-artifacts/ray-marched-frame.png for people to look at.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/testing/renderer_rig.h"
#include "game/client/graphics/testing/png_file.h"
#include "game/hal/windowing/testing/xvfb.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::RendererRig;
using testing::Surface;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;
constexpr int kFrames = 4;

// The picture after kFrames frames of a fresh hash map: the chunks are uploaded at another size first, so the
// resize starts every accumulated target anew and both runs light the same number of frames.
std::vector<std::byte> render_picture() {
  RendererRig rig(kWidth / 2, kHeight / 2);
  rig.add_sky();
  rig.load_terrain(1);
  rig.settle();
  rig.context().get_mut<Surface>()->resize_frame(kWidth, kHeight);
  for (int i = 0; i < kFrames; ++i) rig.frame();
  auto pixels = rig.gpu.device().read_texture(rig.context().get<Surface>()->texture());
  EXPECT_TRUE(pixels.has_value());
  return pixels.has_value() ? pixels.value() : std::vector<std::byte>{};
}

using Rgb = std::array<int, 3>;

Rgb row_average(const std::vector<std::byte>& pixels, std::uint32_t y) {
  Rgb sum{0, 0, 0};
  for (std::uint32_t x = 0; x < kWidth; ++x)
    for (int c = 0; c < 3; ++c) sum[c] += static_cast<int>(pixels[4 * (y * kWidth + x) + c]);
  for (int& s : sum) s /= static_cast<int>(kWidth);
  return sum;
}

TEST(RayMarchedRendererFrame, TerrainUnderASkyIsTheSameInTwoRuns) {
  const std::vector<std::byte> first = render_picture();
  ASSERT_EQ(first.size(), std::size_t{4} * kWidth * kHeight);
  EXPECT_TRUE(graphics::testing::write_png(hal::testing::artifact_path("ray-marched-frame.png"), kWidth, kHeight,
                                           first));
  const std::vector<std::byte> second = render_picture();
  EXPECT_TRUE(first == second) << "the two runs drew different pictures";

  // The sky's day colour is blue above all; the ground is lit (far from black) and not the sky.
  for (std::uint32_t y : {0u, 1u, 2u}) {
    const Rgb sky = row_average(first, y);
    EXPECT_GT(sky[2], sky[0] + 40) << "row " << y;
    EXPECT_GT(sky[2], 120) << "row " << y;
  }
  for (std::uint32_t y : {kHeight - 3, kHeight - 2, kHeight - 1}) {
    const Rgb ground = row_average(first, y);
    EXPECT_GT(ground[0] + ground[1] + ground[2], 90) << "row " << y;
    EXPECT_GT(ground[1], ground[2]) << "row " << y;
  }
}

// The frame's other shapes on the GPU, validation on: straight into the frame, without indirect lighting, and both.
TEST(RayMarchedRendererFrame, EverySwitchCombinationDrawsSkyAndGround) {
  RendererRig rig(kWidth, kHeight);
  rig.add_sky();
  rig.load_terrain(1);
  rig.settle();
  struct Case {
    bool antialiasing, indirect_lighting;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "antialiasing " << c.antialiasing << " indirect " << c.indirect_lighting);
    rig.context().get_mut<Surface>()->resize_frame(kWidth, kHeight);  // reads zero until drawn
    {
      auto settings = rig.context().get_mut<hal::GraphicsSettings>();
      settings->get_mut().antialiasing = c.antialiasing;
      settings->get_mut().indirect_lighting = c.indirect_lighting;
    }
    rig.frame();
    const auto pixels = rig.gpu.device().read_texture(rig.context().get<Surface>()->texture());
    ASSERT_TRUE(pixels.has_value());
    const Rgb sky = row_average(pixels.value(), 0);
    EXPECT_GT(sky[2], sky[0] + 40);
    const Rgb ground = row_average(pixels.value(), kHeight - 1);
    EXPECT_GT(ground[1], ground[2]);
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
