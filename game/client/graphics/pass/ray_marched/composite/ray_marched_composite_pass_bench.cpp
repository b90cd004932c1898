// The composite pass on lavapipe at 1920 x 1080 into an sRGB target: every other pixel a lit surface (its slot one of
// 4096, with samples and direct light), the rest sky; indirect lighting on or off, dither on. Each iteration
// records, submits and waits for one pass.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/client/graphics/pass/ray_marched/composite/ray_marched_composite_pass.h"
#include "game/client/graphics/testing/gpu_harness.h"
#include "game/hal/gpu/buffers.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::GpuHarness;

constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr VkExtent2D kRender{1920, 1080};
// Must stay a power of two, since kSlots - 1 is stored as the slot mask below: 4095, twelve set
// bits.
constexpr std::uint32_t kSlots = 4096;

hal::gpu::Texture make_texture(hal::gpu::Device& device, VkFormat format, std::uint32_t usage) {
  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = "Bench texture";
  descriptor.width = kRender.width;
  descriptor.height = kRender.height;
  descriptor.format = format;
  descriptor.usage = usage;
  return device.create_texture(descriptor);
}

// Waiting after each submit makes one iteration cover the GPU's work as well as the recording, and
// a wait that fails within 60 seconds ends the run.
void submit_and_wait(GpuHarness& gpu, hal::gpu::CommandEncoder encoder) {
  std::vector<hal::gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  gpu.queue().submit(std::move(commands));
  if (!gpu.device().wait_idle(std::chrono::seconds(60))) base::fatal("Bench: the GPU did not finish.");
}

void BM_Composite1920x1080(benchmark::State& state) {
  GpuHarness gpu;
  hal::gpu::Device& device = gpu.device();
  const bool indirect = state.range(0) != 0;

  const hal::gpu::Texture primary =
      make_texture(device, VK_FORMAT_R32G32B32A32_UINT, hal::gpu::kTextureBinding | hal::gpu::kTextureCopyDst);
  std::vector<std::uint32_t> texels;
  texels.reserve(4ull * kRender.width * kRender.height);
  // Odd pixels are sky, marked by the all-ones index. The multiplication wraps at 32 bits and
  // scatters neighbouring surfaces over the table: pixel 2 gets slot 866, pixel 4 slot 1732. The
  // third word's top byte, 127, is full sunlight, and the fourth's upper half, 0x3400, is a
  // highlight of 0.25.
  for (std::uint32_t i = 0; i < kRender.width * kRender.height; ++i) {
    const bool sky = (i & 1) != 0;
    texels.insert(texels.end(), {0x00406080u, sky ? 0xffffffffu : (i * 2654435761u) % kSlots, 0x7f007f00u,
                                 0x34005000u});
  }
  gpu.queue().write_texture(primary, 0, 0, std::as_bytes(std::span(texels)));

  // Layout: values at word 0 (4 per slot), the direct-light table after them.
  std::vector<std::uint32_t> map(10 + 5 * kSlots, 0u);
  // Offsets count from the end of the ten header words, so the direct-light table starts at data
  // word 16384. The value offset, word 1, stays 0.
  map[4] = 4 * kSlots;
  map[5] = kSlots - 1;
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    // Sums and sample counts are fixed point with 2048 as 1.0. Slot 5 holds 5.0 over 2 samples, an
    // average of 2.5, while every third slot has no samples.
    for (std::uint32_t c = 0; c < 3; ++c) map[10 + 4 * s + c] = 2048u * (s % 7);
    map[10 + 4 * s + 3] = 2048u * (s % 3);
    map[10 + 4 * kSlots + s] = 0xff80c0ffu;
  }
  const hal::gpu::Buffer hashmap = gpu.upload(std::as_bytes(std::span(map)));

  scene::SceneProperties properties;
  properties.lighting.directional_light_color_ambient_intensity = {1.0f, 1.0f, 1.0f, 0.3f};
  // The second component switches indirect lighting and the last turns the dither on.
  properties.indirect_array_sample_offset_dither = {0u, indirect ? 0u : scene::INDIRECT_LIGHTING_OFF, 0u, 1u};
  const hal::gpu::FixedBuffer scene_buffer(device, sizeof(properties));
  scene_buffer.write(gpu.queue(), std::as_bytes(std::span(&properties, 1)));

  const hal::gpu::Texture target = make_texture(device, kFormat, hal::gpu::kTextureRenderAttachment);
  const hal::gpu::TextureView target_view = device.create_view(target, kFormat);
  RayMarchedCompositePipeline pipeline(device, kFormat);
  pipeline.bind(device, {device.create_view(primary, VK_FORMAT_R32G32B32A32_UINT), scene_buffer.buffer(), hashmap});
  auto frame = [&] {
    hal::gpu::CommandEncoder encoder = device.create_command_encoder("Bench frame");
    const VkCommandBuffer commands = encoder.vk_command_buffer();
    // Each frame takes the target out of the general layout and returns it there, so the next
    // iteration starts from the layout this transition names.
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    pipeline.record(encoder, target_view.vk_view(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kRender);
    hal::gpu::transition(commands, target.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    // record() receives only the raw view, so the view and its texture are kept here.
    encoder.keep(target_view.object());
    encoder.keep(target.object());
    submit_and_wait(gpu, std::move(encoder));
  };
  // Runs outside the timed loop so that first-use costs stay out of the results.
  frame();  // pipeline warm-up
  for (auto _ : state) frame();
  state.SetLabel(indirect ? "indirect" : "ambient");
  // The counter is multiplied by the iteration count and divided by the elapsed time; one pass
  // covers 2,073,600 pixels.
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(kRender.width) * kRender.height,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
// Argument 1 runs with indirect lighting, 0 with the ambient term. Wall-clock time is used because
// the benchmark thread mostly waits for the device.
BENCHMARK(BM_Composite1920x1080)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace graphics::pass::ray_marched
