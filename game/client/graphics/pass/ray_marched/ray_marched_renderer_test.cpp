// The frame's recording, read through the encoder's observer without running it: the forward pass's dispatches with
// their bind groups, dynamic offsets and sizes for both states of indirect lighting, and where the composite and
// upscale passes draw for each combination of render size and antialiasing; and the two ways recording stops.
#include "game/client/graphics/pass/ray_marched/ray_marched_renderer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/testing/renderer_rig.h"
#include "game/client/graphics/testing/command_log.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::Renderer;
using testing::RendererRig;
using testing::Surface;
using Hashmap = BasicRadianceHashmap<Surface>;

struct Settings {
  std::uint32_t window_width, window_height;
  std::uint8_t scale;
  bool antialiasing;
  bool indirect_lighting;
};

// Records one frame's FrameRender with these settings and returns its lines. The held frame has the window's size
// unless `frame` gives another one.
std::vector<std::string> record_frame(RendererRig& rig, const Settings& s, VkExtent2D frame = {0, 0}) {
  framework::Context& context = rig.context();
  if (frame.width == 0) frame = {s.window_width, s.window_height};
  context.get_mut<Surface>()->resize_frame(frame.width, frame.height);
  context.get_mut<Surface>()->set_window_size(s.window_width, s.window_height);
  {
    auto settings = context.get_mut<hal::GraphicsSettings>();
    settings->get_mut().resolution = hal::ResolutionMode::proportional(s.scale);
    settings->get_mut().antialiasing = s.antialiasing;
    settings->get_mut().indirect_lighting = s.indirect_lighting;
  }
  context.flush(FrameUpdate{}, FramePrepare{});
  auto log = std::make_shared<graphics::testing::CommandLog>();
  log->name(context.get<Surface>()->frame_view(), "frame");
  log->name(context.get<Hashmap>()->color_output_view().vk_view(), "colour output");
  log->name(context.get<Hashmap>()->dispatch_buffer().vk_buffer(), "dispatch");
  context.get<graphics::testing::OffscreenEncoder>()->borrow()->observe(log);
  context.flush(FrameRender{});
  return log->lines;
}

std::vector<std::string> forward_pass(std::uint32_t w, std::uint32_t h, std::uint32_t hw, std::uint32_t hh,
                                      bool indirect_lighting) {
  const std::string full = std::to_string(w) + "x" + std::to_string(h) + "x1";
  const std::string half = std::to_string(hw) + "x" + std::to_string(hh) + "x1";
  std::vector<std::string> lines = {
      "begin Ray marched forward pass",
      "dispatch Depth prepass pipeline [Ray marcher bind group, Depth prepass bind group] " + half,
      "dispatch Primary pipeline [Ray marcher bind group, Primary bind group, Skybox bind group] " + full,
      "dispatch Radiance dispatch indirect pipeline [Radiance dispatch indirect bind group] 1x1x1",
      "indirect Radiance initialize pipeline [Radiance update bind group] dispatch@16",
      "indirect Radiance clear pipeline [Radiance update bind group] dispatch@0",
      "indirect Direct lighting pipeline [Ray marcher bind group, Direct shadow bind group] dispatch@16",
  };
  if (indirect_lighting) {
    lines.push_back("dispatch Indirect lighting pipeline [Ray marcher bind group, Indirect lighting bind group] " +
                    half);
    for (const char* offset : {"+0", "+256", "+512", "+768"})
      lines.push_back(std::string("dispatch Denoising pipeline [Denoising bind group ") + offset + "] " + half);
  }
  lines.push_back("end");
  return lines;
}

const std::vector<std::string> kStraightComposite = {
    "begin Ray marched composite pass -> frame",
    "draw Ray marched composite pipeline [Forward bind group] vertices 0..3 instances 0..1",
    "end",
};

std::vector<std::string> composite_and_upscale(std::uint32_t instance) {
  const std::string instances = std::to_string(instance) + ".." + std::to_string(instance + 1);
  return {
      "begin Ray marched composite pass -> colour output",
      "draw Ray marched composite pipeline [Forward bind group] vertices 0..3 instances 0..1",
      "end",
      "begin Upscale/FXAA pass -> frame",
      "draw Upscale/FXAA pipeline [Upscale/FXAA bind group] vertices 0..3 instances " + instances,
      "end",
  };
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RayMarchedRenderer, ForwardPassDispatchesEachPassInOrderSizedByItsTexture) {
  RendererRig rig(32, 18);
  // 1921 x 1080: 241 x 135 workgroups over the render size, 121 x 68 over the half size (961 x 540).
  for (const bool indirect : {false, true}) {
    SCOPED_TRACE(indirect ? "indirect lighting on" : "indirect lighting off");
    const auto lines = record_frame(rig, {1921, 1080, 1, false, indirect});
    EXPECT_EQ(lines, joined(forward_pass(241, 135, 121, 68, indirect), kStraightComposite));
  }
  // A resize is followed in the same frame.
  EXPECT_EQ(record_frame(rig, {20, 9, 1, false, false}), joined(forward_pass(3, 2, 2, 1, false), kStraightComposite));
}

TEST(RayMarchedRenderer, CompositeGoesStraightToTheFrameOnlyAtWindowSizeWithoutAntialiasing) {
  RendererRig rig(32, 18);
  struct Case {
    Settings settings;
    std::vector<std::string> after_forward_pass;
  };
  const Case cases[] = {
      {{1280, 720, 1, false, false}, kStraightComposite},
      {{1280, 720, 1, true, false}, composite_and_upscale(1)},
      {{1280, 720, 2, false, false}, composite_and_upscale(0)},
      {{1280, 720, 2, true, false}, composite_and_upscale(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << int{c.settings.scale} << " antialiasing "
                                      << c.settings.antialiasing);
    const auto lines = record_frame(rig, c.settings);
    const std::uint32_t w = 1280 / c.settings.scale, h = 720 / c.settings.scale;
    EXPECT_EQ(lines, joined(forward_pass((w + 7) / 8, (h + 7) / 8, ((w + 1) / 2 + 7) / 8, ((h + 1) / 2 + 7) / 8, false),
                            c.after_forward_pass));
  }
}

// The held frame can lag behind the window's size (a resize not yet configured): the render size then differs from
// the frame's, so the upscale pass fills the frame rather than the composite drawing past or short of its edges.
TEST(RayMarchedRenderer, AFrameOfAnotherSizeThanTheWindowIsFilledByTheUpscalePass) {
  RendererRig rig(32, 18);
  for (const VkExtent2D window : {VkExtent2D{40, 24}, VkExtent2D{24, 12}}) {
    SCOPED_TRACE(::testing::Message() << "window " << window.width << " x " << window.height);
    const auto lines = record_frame(rig, {window.width, window.height, 1, false, false}, {32, 18});
    const std::uint32_t w = window.width, h = window.height;
    EXPECT_EQ(lines, joined(forward_pass((w + 7) / 8, (h + 7) / 8, ((w + 1) / 2 + 7) / 8, ((h + 1) / 2 + 7) / 8, false),
                            composite_and_upscale(0)));
  }
}

TEST(RayMarchedRendererDeathTest, StopsWithoutAHeldFrameOrWithTheEncoderTaken) {
  EXPECT_DEATH(
      {
        RendererRig rig(32, 18);
        rig.context().get_mut<Surface>()->hold_frame(false);
        rig.context().flush(FrameRender{});
      },
      "Could not get surface view from swapchain.");
  EXPECT_DEATH(
      {
        RendererRig rig(32, 18);
        const auto taken = rig.context().get<graphics::testing::OffscreenEncoder>()->borrow();
        rig.context().flush(FrameRender{});
      },
      "Encoder was borrowed more than once at a time.");
}

}  // namespace
}  // namespace graphics::pass::ray_marched
