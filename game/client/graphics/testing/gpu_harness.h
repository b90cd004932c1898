#pragma once
// What every renderer test on the GPU stands on: a client context whose GpuDevice is lavapipe with the validation
// layer and synchronisation validation (any message fails the test), an offscreen sRGB image standing in for the
// window's frame so the frame phases run without a window, and compute kernels built from the renderer's own shader
// include files.
//
//   graphics::testing::GpuHarness gpu;
//   graphics::testing::ComputeKernel kernel(gpu.device(), kernels::my_kernel_comp,
//                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
//   auto out = gpu.device().create_buffer("Out", 64, hal::gpu::kUsageStorage);
//   gpu.run(kernel, {{out}}, {1, 1, 1});
//   auto bytes = gpu.device().read_buffer(out, 0, 64).value();

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <glm/vec3.hpp>
#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/render_encoder.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/testing/validated_gpu.h"

namespace graphics::testing {

// The window surface's stand-in: an sRGB texture of the window's size as the held frame. Frames are held while
// hold_frame(true); submit() runs the commands on the queue with the texture in the colour-attachment layout, as
// the window's frames are, and leaves it in the general layout for read-back.
class OffscreenSurface {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::gpu::GpuDevice>>;
  static constexpr bool shareable = false;

  OffscreenSurface(framework::ContextHandle context, Dependencies dependencies);

  bool has_frame() const { return holding_; }
  VkImageView frame_view() const { return view_.vk_view(); }
  VkImage frame_image() const { return texture_.vk_image(); }
  VkFormat view_format() const { return VK_FORMAT_R8G8B8A8_SRGB; }
  VkExtent2D extent() const { return {texture_.descriptor().width, texture_.descriptor().height}; }
  float scale_factor() const { return 1.0f; }
  void window_size(std::uint32_t& width, std::uint32_t& height) const {
    width = width_;
    height = height_;
  }
  void submit(std::vector<hal::gpu::CommandBuffer> commands);

  void hold_frame(bool holding) { holding_ = holding; }
  // The reported client area (0 x 0 for a minimised window); the texture keeps the size it was made with.
  void set_window_size(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
  }
  // A new frame texture of this size (reading zero), which is also the reported client area from now on.
  void resize_frame(std::uint32_t width, std::uint32_t height);
  std::uint64_t submissions() const { return submissions_; }
  const hal::gpu::Texture& texture() const { return texture_; }

 private:
  void create_frame();

  Dependencies dependencies_;
  hal::gpu::Texture texture_;
  hal::gpu::TextureView view_;
  std::uint32_t width_ = 32;
  std::uint32_t height_ = 18;
  bool holding_ = true;
  std::uint64_t submissions_ = 0;
};

using OffscreenEncoder = BasicRenderEncoder<OffscreenSurface>;
using OffscreenFrameDriver = BasicFrameDriver<OffscreenSurface>;

// A compute pipeline whose set 0 holds one resource per binding, in order, of the given types.
class ComputeKernel {
 public:
  ComputeKernel(hal::gpu::Device& device, std::span<const std::uint32_t> spirv,
                std::vector<VkDescriptorType> bindings);
  ~ComputeKernel();
  ComputeKernel(const ComputeKernel&) = delete;
  ComputeKernel& operator=(const ComputeKernel&) = delete;

  struct Resource {
    hal::gpu::Buffer buffer;        // storage and uniform bindings
    hal::gpu::TextureView view{};   // sampled and storage images (general layout)
  };
  // Binds the resources and dispatches `groups` into `encoder`, keeping what it uses alive until the GPU is done.
  void dispatch(hal::gpu::CommandEncoder& encoder, const std::vector<Resource>& resources, glm::uvec3 groups) const;

 private:
  struct Objects;
  std::shared_ptr<Objects> objects_;
  std::vector<VkDescriptorType> bindings_;
};

class GpuHarness {
 public:
  GpuHarness();
  ~GpuHarness();  // waits for the GPU (bounded) and adds a test failure per message of the layer
  GpuHarness(const GpuHarness&) = delete;
  GpuHarness& operator=(const GpuHarness&) = delete;

  framework::Context& context() { return *context_; }
  hal::gpu::Device& device();
  hal::gpu::Queue queue();
  const std::shared_ptr<hal::gpu::testing::MessageLog>& log() const { return log_; }

  // Records one dispatch, submits it and waits (bounded) for the GPU.
  void run(const ComputeKernel& kernel, const std::vector<ComputeKernel::Resource>& resources, glm::uvec3 groups);
  // A storage buffer holding `bytes` (at least 4 bytes long).
  hal::gpu::Buffer upload(std::span<const std::byte> bytes, std::uint32_t usage = hal::gpu::kUsageStorage);
  std::vector<std::byte> read(const hal::gpu::Buffer& buffer);

 private:
  std::shared_ptr<hal::gpu::testing::MessageLog> log_;
  std::optional<framework::Context> context_;  // ended before the messages are counted
};

}  // namespace graphics::testing
