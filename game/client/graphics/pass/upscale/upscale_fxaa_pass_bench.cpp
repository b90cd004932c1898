// The upscale pass on lavapipe, 960 x 540 to 1920 x 1080, plain and antialiased, beside a nearest blit of the same
// sizes (the copy engine's floor for the same pixels). Each iteration records, submits and waits for one pass.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/pass/upscale/upscale_fxaa_pass.h"
#include "game/client/graphics/testing/gpu_harness.h"

namespace graphics::pass::upscale {
namespace {

using testing::GpuHarness;

// The source, the target, both views and the pipeline share this format. The pipeline is built for
// one target format, so the target's views must not differ from it.
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr VkExtent2D kRender{960, 540};
constexpr VkExtent2D kWindow{1920, 1080};

hal::gpu::Texture make_texture(hal::gpu::Device& device, VkExtent2D size) {
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Bench colour";
  descriptor.width = size.width;
  descriptor.height = size.height;
  descriptor.format = kFormat;
  // One helper makes both the sampled source and the rendered target, so each texture gets both
  // usages.
  descriptor.usage = hal::gpu::kTextureBinding | hal::gpu::kTextureRenderAttachment;
  return device.create_texture(descriptor);
}

// Takes the encoder by value because finishing it ends the recording. Blocking until the device is
// idle puts the GPU's work inside the timed iteration, and lets the caller's textures go once its
// loop is over. A wait of more than 60 seconds ends the program.
void submit_and_wait(GpuHarness& gpu, hal::gpu::CommandEncoder encoder) {
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  if (!gpu.device().wait_idle(std::chrono::seconds(60))) base::fatal("Bench: the GPU did not finish.");
}

void BM_UpscaleFxaa960x540To1920x1080(benchmark::State& state) {
  GpuHarness gpu;
  hal::gpu::Device& device = gpu.device();
  const hal::gpu::Texture source = make_texture(device, kRender);
  const hal::gpu::TextureView source_view = device.create_view(source, kFormat);
  const hal::gpu::Texture target = make_texture(device, kWindow);
  const hal::gpu::TextureView target_view = device.create_view(target, kFormat);
  UpscaleFxaaPipeline pipeline(device, kFormat);
  pipeline.bind(device, source_view);
  // The benchmark argument is the draw's instance index itself, 0 for the plain copy and 1 for
  // antialiasing, so no graphics settings are needed here.
  const auto instance = static_cast<std::uint32_t>(state.range(0));
  auto frame = [&] {
    hal::gpu::CommandEncoder encoder = device.create_command_encoder("Bench frame");
    const VkCommandBuffer commands = encoder.vk_command_buffer();
    // The target rests in the general layout between frames, and record() needs the
    // colour-attachment layout. The second transition restores the general layout, without which
    // the next iteration would name a wrong old layout.
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    pipeline.record(encoder, target_view.vk_view(), kWindow, instance);
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    // record() is given only the raw view handle, so the encoder is told here to keep the view's
    // owner alive.
    encoder.keep(target_view.object());
    submit_and_wait(gpu, std::move(encoder));
  };
  // This first frame runs before the timed loop.
  frame();  // pipeline warm-up
  for (auto _ : state) frame();
  state.SetLabel(instance == 0 ? "plain" : "fxaa");
  // The rate multiplies the pixels of one frame by the iterations and divides by the elapsed time.
  // A frame has 1920 * 1080 = 2,073,600 pixels, so 10 ms per frame reads as about 207 million
  // pixels/s.
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kWindow.width) * kWindow.height,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
// Wall time is used because this thread mostly waits while the pass runs elsewhere, and its own
// CPU time would leave that out.
BENCHMARK(BM_UpscaleFxaa960x540To1920x1080)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NearestBlit960x540To1920x1080(benchmark::State& state) {
  GpuHarness gpu;
  hal::gpu::Device& device = gpu.device();
  const hal::gpu::Texture source = make_texture(device, kRender);
  const hal::gpu::Texture target = make_texture(device, kWindow);
  auto frame = [&] {
    hal::gpu::CommandEncoder encoder = device.create_command_encoder("Bench blit");
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The first corner of both boxes stays at zero from the value initialisation. The second
    // corners cover the full images, so each axis doubles and one source texel fills 2 x 2 target
    // pixels.
    region.srcOffsets[1] = {static_cast<std::int32_t>(kRender.width), static_cast<std::int32_t>(kRender.height), 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffsets[1] = {static_cast<std::int32_t>(kWindow.width), static_cast<std::int32_t>(kWindow.height), 1};
    const VkCommandBuffer commands = encoder.vk_command_buffer();
    hal::gpu::transition(commands, source.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdBlitImage(commands, source.vk_image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.vk_image(),
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
    // Both images return to the general layout, which the next iteration's transitions expect to
    // start from.
    hal::gpu::transition(commands, source.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_GENERAL);
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_GENERAL);
    encoder.keep(source.object());
    encoder.keep(target.object());
    submit_and_wait(gpu, std::move(encoder));
  };
  frame();
  for (auto _ : state) frame();
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kWindow.width) * kWindow.height,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NearestBlit960x540To1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::pass::upscale
