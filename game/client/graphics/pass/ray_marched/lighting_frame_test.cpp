// The lighting passes as systems of a client context: they install with their dependencies and follow the hash
// map's textures when a new render size recreates them.
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/denoising_pass.h"
#include "game/client/graphics/pass/ray_marched/direct_lighting_pass.h"
#include "game/client/graphics/pass/ray_marched/indirect_lighting_pass.h"
#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::pass::ray_marched {
namespace {

using graphics::testing::OffscreenFrameDriver;
using graphics::testing::OffscreenSurface;
using Direct = BasicDirectLightingPass<OffscreenSurface>;
using Indirect = BasicIndirectLightingPass<OffscreenSurface>;
using Denoising = BasicDenoisingPass<OffscreenSurface>;
using Hashmap = BasicRadianceHashmap<OffscreenSurface>;

// Tells a rebuilt bind group from a kept one by its descriptor set handle, compared before and
// after each frame.
TEST(LightingPasses, TheBindGroupsFollowRecreatedTargets) {
  graphics::testing::GpuHarness gpu;
  framework::Context& context = gpu.context();
  // These two go in first because the player must be spawned and set before the frame driver and
  // the passes are installed.
  context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                framework::InstallSystem::of<game::world::EntityWorld>());
  const ecs::Entity player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
  context.get_mut<client::state::GameContext>()->set_player(player);
  context.flush(framework::InstallSystem::of<OffscreenFrameDriver>(), framework::InstallSystem::of<Direct>(),
                framework::InstallSystem::of<Indirect>(), framework::InstallSystem::of<Denoising>());

  // Taken before any frame has run, so the first frame below is compared with the groups made at
  // installation.
  VkDescriptorSet direct = context.get<Direct>()->bind_group().vk_set();
  VkDescriptorSet indirect = context.get<Indirect>()->bind_group().vk_set();
  VkDescriptorSet denoising_first = context.get<Denoising>()->bind_group(0).vk_set();
  VkDescriptorSet denoising_second = context.get<Denoising>()->bind_group(1).vk_set();
  // recreated is the expected outcome of the frame, for the targets and for all four bind groups
  // alike.
  struct Frame {
    std::uint32_t width, height;
    bool recreated;
  };
  // A first size, the same size again, then a smaller one: the middle frame shows that an
  // unchanged size leaves the targets and groups alone.
  for (const Frame& f : {Frame{64, 36, true}, Frame{64, 36, false}, Frame{30, 20, true}}) {
    SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height);
    context.get_mut<OffscreenSurface>()->set_window_size(f.width, f.height);
    context.flush(timing::FrameTick{});
    // Asserted before the handles are compared, since they say nothing about the passes if the
    // hash map itself did not behave as expected.
    ASSERT_EQ(context.get<Hashmap>()->targets_recreated(), f.recreated);
    // Comparing the inequality with the flag checks both directions: a stale group after a
    // recreation fails, and so does a needless rebuild in the 64 x 36 repeat.
    EXPECT_EQ(context.get<Indirect>()->bind_group().vk_set() != indirect, f.recreated);
    EXPECT_EQ(context.get<Direct>()->bind_group().vk_set() != direct, f.recreated);
    EXPECT_EQ(context.get<Denoising>()->bind_group(0).vk_set() != denoising_first, f.recreated);
    EXPECT_EQ(context.get<Denoising>()->bind_group(1).vk_set() != denoising_second, f.recreated);
    // Each frame is measured against the one before it; with the installation's handles kept
    // instead, the second frame would still see the first frame's change.
    direct = context.get<Direct>()->bind_group().vk_set();
    indirect = context.get<Indirect>()->bind_group().vk_set();
    denoising_first = context.get<Denoising>()->bind_group(0).vk_set();
    denoising_second = context.get<Denoising>()->bind_group(1).vk_set();
  }
}

}  // namespace
}  // namespace graphics::pass::ray_marched
