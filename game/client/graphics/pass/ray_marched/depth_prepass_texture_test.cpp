/*
 * Checks the prepass texture's size arithmetic on plain numbers, then its behaviour over a run of
 * frames. The second test takes an offscreen surface through several window sizes, one frame tick
 * each, and compares the texture's size and recreated flag after each tick.
 */
#include "game/client/graphics/pass/ray_marched/depth_prepass_texture.h"

#include <gtest/gtest.h>

#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::pass::ray_marched {
namespace {

TEST(DepthPrepassTexture, HalfTheRenderSizeRoundedUp) {
  struct Case {
    std::uint32_t render, side, workgroups;
  };
  // For 1921, 960 plus the odd bit gives 961; 961 / 8 is 120 with one texel left over, hence 121
  // workgroups.
  for (const Case& c : {Case{1921, 961, 121}, Case{1080, 540, 68}, Case{1, 1, 1}, Case{16, 8, 1}, Case{17, 9, 2}}) {
    EXPECT_EQ(depth_prepass_side(c.render), c.side) << c.render;
    EXPECT_EQ(depth_prepass_workgroups(c.side), c.workgroups) << c.render;
  }
}

TEST(DepthPrepassTexture, FollowsTheRenderSizeAndIsRecreatedOnlyWhenItsOwnSizeChanges) {
  using graphics::testing::OffscreenFrameDriver;
  using graphics::testing::OffscreenSurface;
  using Texture = BasicDepthPrepassTexture<OffscreenSurface>;
  graphics::testing::GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                framework::InstallSystem::of<game::world::EntityWorld>());
  const ecs::Entity player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
  context.get_mut<client::state::GameContext>()->set_player(player);
  context.flush(framework::InstallSystem::of<OffscreenFrameDriver>(), framework::InstallSystem::of<Texture>());
  // Construction leaves the flag false; only resize assigns it.
  EXPECT_FALSE(context.get<Texture>()->recreated());
  EXPECT_EQ(context.get<Texture>()->texture().format(), VK_FORMAT_R32_SFLOAT);

  struct Frame {
    std::uint32_t width, height, depth_width, depth_height;
    bool recreated;
  };
  // Each row is judged against the size the row before left: 1919 rounds up to 960 again and 1922
  // halves to 961 again, so neither replaces the texture. The repeated 1921 shows the flag
  // dropping one frame later.
  const Frame frames[] = {
      {1920, 1080, 960, 540, true},  {1919, 1080, 960, 540, false}, {1921, 1080, 961, 540, true},
      {1921, 1080, 961, 540, false}, {1922, 1080, 961, 540, false}, {1, 1, 1, 1, true},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height);
    context.get_mut<OffscreenSurface>()->set_window_size(f.width, f.height);
    context.flush(timing::FrameTick{});
    EXPECT_EQ(context.get<Texture>()->width(), f.depth_width);
    EXPECT_EQ(context.get<Texture>()->height(), f.depth_height);
    EXPECT_EQ(context.get<Texture>()->recreated(), f.recreated);
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
