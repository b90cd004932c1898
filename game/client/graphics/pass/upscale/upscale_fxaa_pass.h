#pragma once
// The upscale and antialiasing pass ("Upscale/FXAA pass"): one full-screen triangle that draws the colour output
// texture (render size, swapchain format, luma in alpha) into the window's frame. The draw's instance index picks
// the branch: 0 copies the nearest texel (alpha included), 1 antialiases edges along the luma gradient and writes
// alpha 1. It runs only in frames whose composite did not go straight to the swapchain.
//
// The pass works on any system `Targets` that owns the colour output texture:
//   const hal::gpu::TextureView& color_output_view() const;   // sampled in the general layout
//   bool targets_recreated() const;                           // recreated in this frame's FrameUpdate
// The frame's recording calls record() after the composite pass, with a barrier between the two:
//
//   encoder->barrier();
//   upscale->record(*encoder, view.view, extent);             // instance = the antialiasing setting

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/scene/camera.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/settings/graphics_settings.h"

namespace graphics::pass::upscale {

inline constexpr const char* kPassLabel = "Upscale/FXAA pass";

// Whether the composite writes the window's frame itself: the render size is the window's and nothing antialiases
// (the radiance hash map's rule, which the composite follows, in this pass's terms).
bool straight_to_swapchain(scene::RenderSize render, WindowSize window, bool antialiasing);
// The instance index of the upscale draw, or none when the frame goes straight to the swapchain.
std::optional<std::uint32_t> upscale_instance(scene::RenderSize render, WindowSize window, bool antialiasing);

// The pass's GPU objects: sampler, bind group layout and pipeline for one target format, and the bind group of the
// current colour output texture.
class UpscaleFxaaPipeline {
 public:
  UpscaleFxaaPipeline(hal::gpu::Device& device, VkFormat format);
  ~UpscaleFxaaPipeline();
  UpscaleFxaaPipeline(const UpscaleFxaaPipeline&) = delete;
  UpscaleFxaaPipeline& operator=(const UpscaleFxaaPipeline&) = delete;

  // A new bind group naming `color_output`; the one it replaces lives on while recorded commands use it.
  void bind(hal::gpu::Device& device, const hal::gpu::TextureView& color_output);
  // Records the pass: the target (in the colour-attachment layout, `extent` large) loaded, one triangle drawn as
  // instance `instance`, stored.
  void record(hal::gpu::CommandEncoder& encoder, VkImageView target, VkExtent2D extent, std::uint32_t instance) const;

 private:
  struct Objects;
  struct BindGroup;
  std::shared_ptr<Objects> objects_;
  std::shared_ptr<BindGroup> bind_group_;
};

template <class Targets>
class BasicUpscaleFxaaPass {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::GraphicsSettings>,
                                               framework::Shared<hal::gpu::GpuDevice>, framework::Shared<Targets>>;
  static constexpr auto handlers() { return framework::handlers(&BasicUpscaleFxaaPass::on_frame_prepare); }

  BasicUpscaleFxaaPass(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {
    hal::gpu::Device& device = dependencies_.template get<hal::gpu::GpuDevice>()->device();
    const auto targets = dependencies_.template get<Targets>();
    pipeline_.emplace(device, targets->color_output_view().format());
    pipeline_->bind(device, targets->color_output_view());
  }

  void on_frame_prepare(const FramePrepare&) {
    const auto targets = dependencies_.template get<Targets>();
    if (!targets->targets_recreated()) return;
    pipeline_->bind(dependencies_.template get<hal::gpu::GpuDevice>()->device(), targets->color_output_view());
  }

  // The draw's instance index: the antialiasing setting.
  std::uint32_t instance() const {
    return dependencies_.template get<hal::GraphicsSettings>()->get().antialiasing ? 1u : 0u;
  }
  void record(hal::gpu::CommandEncoder& encoder, VkImageView target, VkExtent2D extent) const {
    pipeline_->record(encoder, target, extent, instance());
  }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::optional<UpscaleFxaaPipeline> pipeline_;
};

using UpscaleFxaaPass = BasicUpscaleFxaaPass<ray_marched::RadianceHashmap>;

}  // namespace graphics::pass::upscale
