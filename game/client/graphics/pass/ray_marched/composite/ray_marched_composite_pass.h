#pragma once
// The composite pass ("Ray marched composite pass"): one full-screen triangle at the render size that lights every
// pixel from the primary texture and the radiance hash map (sunlit direct light, indirect radiance or the ambient
// term, highlight) and writes (colour, luma). Its target is the window's frame itself when the radiance hash map
// says the frame goes straight to the swapchain, else the colour output texture, which the upscale pass then draws;
// both have the swapchain's format, so one pipeline serves either.
//
// The pass works on any `Targets` with the radiance hash map's accessors (primary_texture(),
// color_output_texture(), hashmap_buffer(), targets_recreated(), straight_to_swapchain()) and any `SceneBuffer`
// with buffer(). The frame's recording calls record() after the compute pass, with a barrier between the two:
//
//   encoder->barrier();
//   if (!composite->record(*encoder, frame.view, frame.surface->extent()))   // the frame's view and size
//     ... upscale the colour output into the frame ...

#include <memory>
#include <optional>
#include <utility>

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_hashmap.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/gpu_device.h"

namespace graphics::pass::ray_marched {

inline constexpr const char* kCompositePassLabel = "Ray marched composite pass";

// What the pass reads: the primary texture (rgba32uint, render size), the SceneProperties uniform and the hash map.
struct CompositeInputs {
  hal::gpu::TextureView primary;
  hal::gpu::Buffer scene_properties;
  hal::gpu::Buffer hashmap;
};

// The pass's GPU objects: bind group layout and pipeline for one target format, and the bind group of the current
// inputs.
class RayMarchedCompositePipeline {
 public:
  RayMarchedCompositePipeline(hal::gpu::Device& device, VkFormat format);
  ~RayMarchedCompositePipeline();
  RayMarchedCompositePipeline(const RayMarchedCompositePipeline&) = delete;
  RayMarchedCompositePipeline& operator=(const RayMarchedCompositePipeline&) = delete;

  // A new "Forward bind group"; the one it replaces lives on while recorded commands use it.
  void bind(hal::gpu::Device& device, const CompositeInputs& inputs);
  // Records the pass into `target` (in `layout`, `extent` large: the render size): loaded, one triangle, stored.
  void record(hal::gpu::CommandEncoder& encoder, VkImageView target, VkImageLayout layout, VkExtent2D extent) const;

 private:
  struct Objects;
  struct BindGroup;
  std::shared_ptr<Objects> objects_;
  std::shared_ptr<BindGroup> bind_group_;
};

template <class Targets, class SceneBuffer>
class BasicRayMarchedCompositePass {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<SceneBuffer>, framework::Shared<hal::gpu::GpuDevice>,
                                               framework::Shared<Targets>>;
  static constexpr auto handlers() { return framework::handlers(&BasicRayMarchedCompositePass::on_frame_prepare); }

  BasicRayMarchedCompositePass(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {
    hal::gpu::Device& device = dependencies_.template get<hal::gpu::GpuDevice>()->device();
    pipeline_.emplace(device, dependencies_.template get<Targets>()->color_output_texture().format());
    pipeline_->bind(device, inputs());
  }

  // A resize recreated the primary texture in this frame's FrameUpdate: the pass must not read the old one.
  void on_frame_prepare(const FramePrepare&) {
    if (!dependencies_.template get<Targets>()->targets_recreated()) return;
    pipeline_->bind(dependencies_.template get<hal::gpu::GpuDevice>()->device(), inputs());
  }

  // Records the pass into the frame's view (in the colour-attachment layout, `frame_extent` large) when the frame
  // goes straight to the swapchain, else into the colour output texture (kept in the general layout). Returns
  // whether it drew into the frame; if not, the upscale pass must fill the frame.
  //
  // The flag compares the render size with the window's, but the held frame keeps the size its swapchain was made
  // with until a resize is configured: a frame of another size than the render size goes through the colour
  // output too, so the composite never draws past the frame's edges or leaves part of it undrawn.
  bool record(hal::gpu::CommandEncoder& encoder, VkImageView frame_view, VkExtent2D frame_extent) const {
    const auto targets = dependencies_.template get<Targets>();
    const hal::gpu::DynamicTexture& primary = targets->primary_texture();
    const VkExtent2D extent{primary.width(), primary.height()};
    if (targets->straight_to_swapchain() && frame_extent.width == extent.width &&
        frame_extent.height == extent.height) {
      pipeline_->record(encoder, frame_view, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, extent);
      return true;
    }
    const hal::gpu::TextureView& view = targets->color_output_texture().view();
    pipeline_->record(encoder, view.vk_view(), VK_IMAGE_LAYOUT_GENERAL, extent);
    encoder.keep(view.object());
    return false;
  }

 private:
  CompositeInputs inputs() const {
    const auto targets = dependencies_.template get<Targets>();
    return {targets->primary_texture().view(), dependencies_.template get<SceneBuffer>()->buffer(),
            targets->hashmap_buffer()};
  }

  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::optional<RayMarchedCompositePipeline> pipeline_;
};

using RayMarchedCompositePass = BasicRayMarchedCompositePass<RadianceHashmap, scene::ScenePropertiesBuffer>;

}  // namespace graphics::pass::ray_marched
