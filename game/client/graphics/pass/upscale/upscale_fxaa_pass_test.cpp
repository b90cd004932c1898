// The upscale and antialiasing pass on lavapipe: a nearest copy keeps orientation, colours and alpha; the
// antialiasing branch leaves a flat area as it is with alpha 1; the bind group follows a recreated colour output.
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "game/client/graphics/pass/upscale/upscale_fxaa_pass.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/hal/gpu/vk_struct.h"

namespace graphics::pass::upscale {
namespace {

using testing::GpuHarness;

constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_SRGB;
// Bounds each GPU wait, so a hang fails the test instead of blocking the run.
constexpr auto kWait = std::chrono::seconds(60);

using Texel = std::array<std::uint8_t, 4>;

hal::gpu::Texture make_texture(hal::gpu::Device& device, std::uint32_t width, std::uint32_t height) {
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Test colour";
  descriptor.width = width;
  descriptor.height = height;
  descriptor.format = kFormat;
  descriptor.usage = hal::gpu::kTextureBinding | hal::gpu::kTextureRenderAttachment;
  return device.create_texture(descriptor);
}

// Fills the whole texture through a staging buffer and returns once the GPU is done. `texels` must
// hold width * height entries in row order, top row first. The copy moves raw bytes with no sRGB
// conversion, so tests can compare stored values directly.
void upload(GpuHarness& gpu, const hal::gpu::Texture& texture, const std::vector<Texel>& texels) {
  const hal::gpu::Buffer staging =
      gpu.upload(std::as_bytes(std::span(texels)), hal::gpu::kUsageCopySrc | hal::gpu::kUsageStorage);
  hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Test upload");
  // The zero row length and image height mean tightly packed rows, which is how the vector stores
  // them.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {texture.descriptor().width, texture.descriptor().height, 1};
  const VkCommandBuffer commands = encoder.vk_command_buffer();
  // The copy needs the transfer layout. The texture goes back to the general layout afterwards,
  // because the pass samples it there.
  hal::gpu::transition(commands, texture.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(commands, staging.vk_buffer(), texture.vk_image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &region);
  hal::gpu::transition(commands, texture.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_GENERAL);
  encoder.keep(staging.object());
  encoder.keep(texture.object());
  std::vector<hal::gpu::CommandBuffer> buffers;
  buffers.push_back(encoder.finish());
  gpu.queue().submit(std::move(buffers));
  // A failed assertion leaves only this helper, so the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(gpu.device().wait_idle(kWait));
}

// Reads the texture back as four-byte texels. A failed read records a test failure and returns an
// empty vector, which the callers' size or content comparisons then reject too.
std::vector<Texel> read(GpuHarness& gpu, const hal::gpu::Texture& texture) {
  const auto bytes = gpu.device().read_texture(texture, kWait);
  EXPECT_TRUE(bytes.has_value());
  std::vector<Texel> texels(bytes ? bytes.value().size() / 4 : 0);
  if (bytes) std::memcpy(texels.data(), bytes.value().data(), bytes.value().size());
  return texels;
}

// The renderer's colour output texture, as the upscale pass sees it.
class ColourOutput {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::gpu::GpuDevice>>;
  // The texture has to exist from the start, because the pass's constructor reads the view's
  // format and binds it. Tests that upload 16 texels rely on this 4 x 4 size.
  explicit ColourOutput(Dependencies dependencies) : dependencies_(dependencies) { resize(4, 4); }

  const hal::gpu::TextureView& color_output_view() const { return view_; }
  bool targets_recreated() const { return recreated_; }

  // Replaces the texture and its view but leaves the recreated flag alone, so a test can change
  // the two separately. The pass goes on using the old view until a FramePrepare arrives with the
  // flag set.
  void resize(std::uint32_t width, std::uint32_t height) {
    hal::gpu::Device& device = dependencies_.get<hal::gpu::GpuDevice>()->device();
    texture_ = make_texture(device, width, height);
    view_ = device.create_view(texture_, kFormat);
  }
  // The flag keeps its value until the next call; nothing clears it after a frame.
  void set_recreated(bool recreated) { recreated_ = recreated; }
  const hal::gpu::Texture& texture() const { return texture_; }

 private:
  Dependencies dependencies_;
  hal::gpu::Texture texture_;
  hal::gpu::TextureView view_;
  bool recreated_ = false;
};

using Pass = BasicUpscaleFxaaPass<ColourOutput>;

// A test's pass with its colour output, drawing into a window-sized target it reads back.
struct Fixture {
  GpuHarness gpu;

  // Installing the pass builds it along with the systems it depends on. The setting can be changed
  // afterwards because the pass reads it at each record() and does not store it.
  explicit Fixture(bool antialiasing) {
    gpu.context().flush(framework::InstallSystem::of<Pass>());
    gpu.context().get_mut<hal::GraphicsSettings>()->get_mut().antialiasing = antialiasing;
  }

  // Renders one frame into a new target of the given size and returns its texels. The source is
  // whatever the pass has bound, so its size may differ from the target's. The call blocks until
  // the GPU has finished.
  std::vector<Texel> draw(std::uint32_t width, std::uint32_t height) {
    const hal::gpu::Texture target = make_texture(gpu.device(), width, height);
    const hal::gpu::TextureView view = gpu.device().create_view(target, kFormat);
    hal::gpu::CommandEncoder encoder = gpu.device().create_command_encoder("Test frame");
    const VkCommandBuffer commands = encoder.vk_command_buffer();
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    gpu.context().get<Pass>()->record(encoder, view.vk_view(), {width, height});
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    // The pass receives a raw view handle, so the encoder has to hold the view itself.
    encoder.keep(view.object());
    std::vector<hal::gpu::CommandBuffer> buffers;
    buffers.push_back(encoder.finish());
    gpu.queue().submit(std::move(buffers));
    EXPECT_TRUE(gpu.device().wait_idle(kWait));
    return read(gpu, target);
  }
};

// Every texel different, alpha included, so a flip, a shift or a lost channel shows.
std::vector<Texel> pattern(std::uint32_t width, std::uint32_t height) {
  // For a 4 x 4 pattern no channel overflows: texel (3, 3) is {196, 218, 140, 250}. Alpha alone
  // tells all 16 texels apart, running from 10 to 250 in steps of 16. A fifth column would wrap,
  // as 16 + 60 * 4 is 256 and red would become 0.
  std::vector<Texel> texels;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      texels.push_back({static_cast<std::uint8_t>(16 + 60 * x), static_cast<std::uint8_t>(8 + 70 * y),
                        static_cast<std::uint8_t>(200 - 10 * (x + y)), static_cast<std::uint8_t>(10 + 16 * (x + 4 * y))});
  return texels;
}

TEST(UpscaleFxaaPass, PlainBranchScalesByNearestTexelKeepingTopLeftAndAlpha) {
  Fixture fixture(false);
  EXPECT_EQ(fixture.gpu.context().get<Pass>()->instance(), 0u);
  const std::vector<Texel> source = pattern(4, 4);
  upload(fixture.gpu, fixture.gpu.context().get<ColourOutput>()->texture(), source);
  const std::vector<Texel> out = fixture.draw(8, 8);
  ASSERT_EQ(out.size(), 64u);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      // Each source texel covers a 2 x 2 block, so pixel (5, 3) must show texel (2, 1), at index 1
      // * 4 + 2 = 6. The exact comparison also requires that the sRGB decode and encode give back
      // the same byte.
      EXPECT_EQ(out[y * 8 + x], source[(y / 2) * 4 + x / 2]);
    }
}

TEST(UpscaleFxaaPass, AntialiasingKeepsAFlatAreaWithAlphaOne) {
  Fixture fixture(true);
  EXPECT_EQ(fixture.gpu.context().get<Pass>()->instance(), 1u);
  // The alpha of 131 differs from the expected 255, so a branch that copied alpha through would
  // fail.
  const Texel flat = {200, 120, 40, 131};
  upload(fixture.gpu, fixture.gpu.context().get<ColourOutput>()->texture(), std::vector<Texel>(16, flat));
  // Corners and edges too: their taps beyond the border read the border texel.
  for (const auto& [width, height] : {std::pair{4u, 4u}, std::pair{8u, 8u}}) {
    const std::vector<Texel> out = fixture.draw(width, height);
    ASSERT_EQ(out.size(), width * height);
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i], (Texel{200, 120, 40, 255}));
    }
  }
}

TEST(UpscaleFxaaPass, AntialiasingBlendsAlongADiagonalEdgeOnly) {
  Fixture fixture(true);
  // Dark above the anti-diagonal, bright below it; the luma in alpha follows the colour.
  std::vector<Texel> source;
  // The edge runs between x + y = 7 and x + y = 8. Row 0 is therefore dark throughout, while row 7
  // is dark only at x = 0.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) source.push_back(x + y < 8 ? Texel{0, 0, 0, 0} : Texel{255, 255, 255, 255});
  // The pass was built on the 4 x 4 output. The resize, the flag and the FramePrepare are needed
  // in this order, so that the handler finds the flag set and binds the 8 x 8 view.
  fixture.gpu.context().get_mut<ColourOutput>()->resize(8, 8);
  fixture.gpu.context().get_mut<ColourOutput>()->set_recreated(true);
  fixture.gpu.context().flush(FramePrepare{});
  upload(fixture.gpu, fixture.gpu.context().get<ColourOutput>()->texture(), source);
  const std::vector<Texel> out = fixture.draw(8, 8);
  ASSERT_EQ(out.size(), 64u);
  int blended = 0;
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      const Texel& texel = out[y * 8 + x];
      EXPECT_EQ(texel[3], 255);
      // Dark pixels up to x + y = 5 and bright ones from 11 on must keep their colour exactly. The
      // band from 6 to 10 may blend, and only its alpha is checked pixel by pixel.
      if (x + y <= 5) {  // far from the edge
        EXPECT_EQ(texel, (Texel{0, 0, 0, 255})) << x << ", " << y;
      }
      if (x + y >= 11) {
        EXPECT_EQ(texel, (Texel{255, 255, 255, 255})) << x << ", " << y;
      }
      // The source holds only 0 and 255, so a value strictly between them can come only from
      // mixing both sides of the edge.
      if (texel[0] > 0 && texel[0] < 255) ++blended;
    }
  // Without this check, a plain copy that wrote alpha 1 would pass the test.
  EXPECT_GT(blended, 0);
}

TEST(UpscaleFxaaPass, BindGroupFollowsARecreatedColourOutputOnlyWhenFlagged) {
  Fixture fixture(false);
  const std::vector<Texel> first(16, Texel{10, 20, 30, 40});
  upload(fixture.gpu, fixture.gpu.context().get<ColourOutput>()->texture(), first);
  // Looks the output up anew for each statement, so no mutable access is held across a flush or a
  // draw.
  auto output = [&] { return fixture.gpu.context().get_mut<ColourOutput>(); };

  output()->resize(2, 2);  // a new texture, but the flag is clear: the pass keeps reading the old one
  fixture.gpu.context().flush(FramePrepare{});
  // The new colour goes into the 2 x 2 texture that the pass has not bound yet. The draw below
  // still has to show the first colour, which also proves that the old texture outlives its
  // owner's resize.
  upload(fixture.gpu, output()->texture(), std::vector<Texel>(4, Texel{90, 80, 70, 60}));
  EXPECT_EQ(fixture.draw(4, 4), first);

  output()->set_recreated(true);
  fixture.gpu.context().flush(FramePrepare{});
  // The 2 x 2 source has a single colour, so scaling it to 4 x 4 gives 16 equal texels. Only the
  // rebinding can account for the change, as nothing was uploaded since the last draw.
  EXPECT_EQ(fixture.draw(4, 4), std::vector<Texel>(16, Texel{90, 80, 70, 60}));
}

TEST(UpscaleFxaaPass, RunsOnlyWhenTheCompositeCannotWriteTheFrame) {
  struct Case {
    scene::RenderSize render;
    WindowSize window;
    bool antialiasing;
    std::optional<std::uint32_t> instance;
  };
  const WindowSize window{1280, 720};
  // The expected instance is empty only when the sizes match and antialiasing is off. The last row
  // shows that a difference of one pixel on one side is enough to need the pass.
  const Case cases[] = {
      {{1280, 720}, window, false, std::nullopt},                                        // straight to the frame
      {{1280, 720}, window, true, 1u},                                                   // antialiasing at equal size
      {scene::render_size(hal::ResolutionMode::proportional(2), window), window, false, 0u},  // render scale 2
      {scene::render_size(hal::ResolutionMode::proportional(2), window), window, true, 1u},
      {{1280, 719}, window, false, 0u},  // one side differs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.render.width << "x" << c.render.height << " aa " << c.antialiasing);
    EXPECT_EQ(upscale_instance(c.render, c.window, c.antialiasing), c.instance);
    // Both functions must agree in each case: a frame goes straight to the swapchain exactly when
    // there is no upscale draw.
    EXPECT_EQ(straight_to_swapchain(c.render, c.window, c.antialiasing), !c.instance.has_value());
  }
}

}  // namespace
}  // namespace graphics::pass::upscale
