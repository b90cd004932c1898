/*
 * Drives whole frames through an offscreen surface on a Vulkan device and checks what was raised,
 * recorded, submitted and left in GPU memory. Each test builds its own GpuHarness, installs the
 * systems it needs into that context and then flushes events: a FrameTick makes the driver raise
 * the phases, while a bare FrameSubmit exercises the encoder alone. PhaseProbe stands in for the
 * renderer by recording a clear, and its logs grow over the life of the context, so later
 * expectations include earlier frames. The death tests cover the two misuses on which the encoder
 * stops the process.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/scene/camera.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics {
namespace {

using testing::GpuHarness;
using testing::OffscreenEncoder;
using testing::OffscreenFrameDriver;
using testing::OffscreenSurface;

// Logs every phase; in FrameRender it clears the held frame through the encoder, noting which command buffer it
// recorded into and how many frames the surface had been given by then.
class PhaseProbe {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<OffscreenEncoder>, framework::Shared<OffscreenFrameDriver>>;
  static constexpr bool shareable = false;
  // With a handler for each phase, the order of the entries in the log is the order in which the
  // driver raised them.
  static constexpr auto handlers() {
    return framework::handlers(&PhaseProbe::on_update, &PhaseProbe::on_prepare, &PhaseProbe::on_render,
                               &PhaseProbe::on_overlay, &PhaseProbe::on_submit);
  }
  explicit PhaseProbe(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_update(const FrameUpdate&) { phases.push_back("update"); }
  void on_prepare(const FramePrepare&) { phases.push_back("prepare"); }
  void on_render(const FrameRender&) {
    phases.push_back("render");
    // The borrow lasts until this handler returns. The encoder stops the process on a second
    // borrow while one is out, so a handler must not keep it beyond its own phase.
    auto encoder_system = dependencies_.get<OffscreenEncoder>();
    auto view = encoder_system->swapchain_view();
    auto encoder = encoder_system->borrow();
    recorded_into.push_back(encoder->vk_command_buffer());
    // This runs before the FrameSubmit of the same frame, so the count covers earlier frames only:
    // 0 in the first frame, 1 in the second.
    submitted_before_render.push_back(view.surface->submissions());
    // Green is a middle value on purpose of the readback test: 0 and 1 survive sRGB encoding
    // unchanged, 0.5 does not.
    const VkClearColorValue colour{{1.0f, 0.5f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // vkCmdClearColorImage does not accept an image in the colour attachment layout, so the image
    // goes to the transfer layout for the clear. The transition after it restores the layout that
    // whatever draws next in the frame starts from.
    hal::gpu::transition(encoder->vk_command_buffer(), view.image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdClearColorImage(encoder->vk_command_buffer(), view.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                         &range);
    hal::gpu::transition(encoder->vk_command_buffer(), view.image, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }
  void on_overlay(const FrameOverlay&) { phases.push_back("overlay"); }
  void on_submit(const FrameSubmit&) { phases.push_back("submit"); }

  // These three grow with each frame and are not cleared. The two below gain one entry per
  // FrameRender, so the same index in both means the same frame.
  std::vector<std::string> phases;
  std::vector<VkCommandBuffer> recorded_into;
  std::vector<std::uint64_t> submitted_before_render;

 private:
  Dependencies dependencies_;
};

const std::vector<std::string> kOneFrame = {"update", "prepare", "render", "overlay", "submit"};

// Three ticks with a frame held, not held and held again. The test installs only the probe, which
// names the encoder and the driver as its dependencies.
TEST(FrameDriver, RaisesTheFivePhasesOnlyWhileAFrameIsHeld) {
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<PhaseProbe>());

  context.flush(timing::FrameTick{});
  EXPECT_EQ(context.get<PhaseProbe>()->phases, kOneFrame);
  EXPECT_EQ(context.get<OffscreenSurface>()->submissions(), 1u);

  context.get_mut<OffscreenSurface>()->hold_frame(false);  // minimised
  // The driver returns before its first raise, so neither the log nor the submission count may
  // move.
  context.flush(timing::FrameTick{});
  EXPECT_EQ(context.get<PhaseProbe>()->phases, kOneFrame);
  EXPECT_EQ(context.get<OffscreenSurface>()->submissions(), 1u);

  context.get_mut<OffscreenSurface>()->hold_frame(true);
  context.flush(timing::FrameTick{});
  // The log is cumulative: five entries from the first tick, none from the second and five from
  // the third make ten.
  std::vector<std::string> two = kOneFrame;
  two.insert(two.end(), kOneFrame.begin(), kOneFrame.end());
  EXPECT_EQ(context.get<PhaseProbe>()->phases, two);

  // Two frames, two encoders; the first was submitted before the second was recorded into.
  auto probe = context.get<PhaseProbe>();
  // The size is asserted, not merely expected, because the next line indexes both entries.
  ASSERT_EQ(probe->recorded_into.size(), 2u);
  EXPECT_NE(probe->recorded_into[0], probe->recorded_into[1]);
  EXPECT_EQ(probe->submitted_before_render, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(context.get<OffscreenEncoder>()->borrowed());
}

TEST(FrameDriver, TheRecordedFrameReachesTheOffscreenTarget) {
  GpuHarness gpu;
  gpu.context().flush(framework::InstallSystem::of<PhaseProbe>());
  gpu.context().flush(timing::FrameTick{});
  // The flush only submits the work. The GPU has to finish it before the texels are worth
  // checking, and a wait that times out ends the test here.
  ASSERT_TRUE(gpu.device().wait_idle(std::chrono::seconds(60)));
  const auto texels = gpu.device().read_texture(gpu.context().get<OffscreenSurface>()->texture()).value();
  // The surface is 32 by 18 with four bytes per texel, 2304 bytes in all.
  ASSERT_EQ(texels.size(), 32u * 18u * 4u);
  // (1, 0.5, 0, 1) in sRGB.
  EXPECT_EQ(std::to_integer<int>(texels[0]), 255);
  // The sRGB curve gives 1.055 * 0.5^(1/2.4) - 0.055 = 0.7354, and 0.7354 * 255 = 187.5 rounds to
  // 188. Alpha is not encoded, so its 1 stays 255.
  EXPECT_EQ(std::to_integer<int>(texels[1]), 188);
  EXPECT_EQ(std::to_integer<int>(texels[2]), 0);
  EXPECT_EQ(std::to_integer<int>(texels[3]), 255);
}

// Follows a player entity through the camera into the uniform buffer, then takes the player away
// and resizes the window.
TEST(FramePhases, CameraAndScenePropertiesFollowThePlayerOffscreen) {
  using Camera = scene::BasicCamera<OffscreenSurface>;
  using Properties = scene::BasicScenePropertiesBuffer<OffscreenSurface>;
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                framework::InstallSystem::of<game::world::EntityWorld>());
  const game::world::Transform start{{-1, 512, 256}, glm::quat(1, 0, 0, 0)};
  ecs::Entity player;
  {
    auto entities = context.get_mut<game::world::EntityWorld>();
    player = entities->world_mut().spawn(start);
    game::world::Skybox sky;
    sky.sun_color = {1, 1, 1, 1};
    sky.sun_background_color = {1, 1, 1};
    entities->world_mut().spawn(sky);
  }
  // The player and the skybox are both in place before the first tick, so a single frame is enough
  // to check the camera and the properties.
  context.get_mut<client::state::GameContext>()->set_player(player);
  context.flush(framework::InstallSystem::of<Properties>(), framework::InstallSystem::of<OffscreenFrameDriver>());
  context.flush(timing::FrameTick{});

  EXPECT_EQ(context.get<Camera>()->render_width(), 32u);
  EXPECT_EQ(context.get<Camera>()->render_height(), 18u);
  EXPECT_EQ(context.get<Camera>()->transform(), start);
  const scene::SceneProperties written = context.get<Properties>()->properties();
  // The expected position is that of the start transform divided by 256: -1 / 256 = -0.00390625,
  // 512 / 256 = 2 and 256 / 256 = 1.
  EXPECT_EQ(glm::vec3(written.camera_position_max_unit_depth), glm::vec3(-0.00390625f, 2, 1));
  EXPECT_EQ(written.indirect_array_sample_offset_dither, glm::uvec4(0, 0, 0, 1));
  EXPECT_EQ(written.lighting.directional_light_direction, glm::vec4(0, 0, 1, 0.15f));
  // Reads the buffer back from the GPU to show that the upload matches the CPU copy byte for byte.
  // The size check comes first because memcmp reads sizeof(written) bytes from both sides.
  const std::vector<std::byte> uniform = gpu.read(context.get<Properties>()->buffer());
  ASSERT_EQ(uniform.size(), sizeof(scene::SceneProperties));
  EXPECT_EQ(std::memcmp(uniform.data(), &written, sizeof(written)), 0);

  // The server removes the player: the camera keeps the last transform.
  context.get_mut<game::world::EntityWorld>()->world_mut().despawn(player);
  // Resizing in the same step shows that the camera still updates without a player: the size
  // follows the window while the transform stays.
  context.get_mut<OffscreenSurface>()->set_window_size(64, 36);
  context.flush(timing::FrameTick{});
  EXPECT_EQ(context.get<Camera>()->transform(), start);
  EXPECT_EQ(context.get<Camera>()->render_width(), 64u);
  EXPECT_EQ(context.get<OffscreenSurface>()->submissions(), 2u);
}

TEST(RenderEncoder, WindowAccessors) {
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<OffscreenEncoder>());
  struct Case {
    std::uint32_t width, height;
    WindowSize expected;
  };
  // A side of zero comes back as 1, and each side is treated on its own: 0 by 7 becomes 1 by 7.
  for (const Case& c : {Case{1600, 900, {1600, 900}}, Case{0, 0, {1, 1}}, Case{0, 7, {1, 7}}}) {
    context.get_mut<OffscreenSurface>()->set_window_size(c.width, c.height);
    EXPECT_EQ(context.get<OffscreenEncoder>()->window_size(), c.expected);
  }
  EXPECT_EQ(context.get<OffscreenEncoder>()->surface_format(), VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(context.get<OffscreenEncoder>()->scale_factor(), 1.0f);
}

TEST(RenderEncoder, ReleasingABorrowOrdersItsWorkBeforeTheNextBorrowers) {
  // Two borrowers write the same bytes without a barrier of their own: synchronisation validation reports a
  // write-after-write hazard unless releasing the first borrow ordered its work.
  GpuHarness gpu;
  framework::Context& context = gpu.context();
  context.flush(framework::InstallSystem::of<OffscreenEncoder>());
  const hal::gpu::Buffer source =
      gpu.upload(std::vector<std::byte>(64, std::byte{7}), hal::gpu::kUsageStorage | hal::gpu::kUsageCopySrc);
  const hal::gpu::Buffer target =
      gpu.device().create_buffer("Target", 64, hal::gpu::kUsageStorage | hal::gpu::kUsageCopyDst);
  // The borrow is a temporary that ends with the statement, so the first is released before the
  // second begins. Held in a variable outside the loop, it would stop the process instead.
  for (int borrower = 0; borrower < 2; ++borrower)
    context.get<OffscreenEncoder>()->borrow()->copy_buffer_to_buffer(source, 0, target, 0, 64);
  // No driver is installed here, so the submit phase is raised by hand.
  context.flush(FrameSubmit{});
  EXPECT_EQ(context.get<OffscreenSurface>()->submissions(), 1u);
  // Both copies write the same bytes, so this comparison shows that the work ran but not that it
  // was ordered; the ordering is left to the validation layer.
  EXPECT_EQ(gpu.read(target), std::vector<std::byte>(64, std::byte{7}));
}

// The harness is built inside the statement, so its device belongs to the child process that dies.
// The first borrow needs a name: as a temporary it would be released before the second was made.
TEST(RenderEncoderDeathTest, ASecondBorrowStops) {
  EXPECT_DEATH(
      {
        GpuHarness gpu;
        gpu.context().flush(framework::InstallSystem::of<OffscreenEncoder>());
        auto encoder = gpu.context().get<OffscreenEncoder>();
        auto first = encoder->borrow();
        auto second = encoder->borrow();
      },
      "Encoder was borrowed more than once at a time.");
}

// The has_frame() check in the driver keeps phase handlers from reaching this stop; code that asks
// for the view outside a frame has no such guard.
TEST(RenderEncoderDeathTest, NoViewWithoutAHeldFrame) {
  EXPECT_DEATH(
      {
        GpuHarness gpu;
        gpu.context().flush(framework::InstallSystem::of<OffscreenEncoder>());
        gpu.context().get_mut<OffscreenSurface>()->hold_frame(false);
        gpu.context().get<OffscreenEncoder>()->swapchain_view();
      },
      "Could not get surface view from swapchain.");
}

}  // namespace
}  // namespace graphics
