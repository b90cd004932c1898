#pragma once
// RadianceHashmap: the renderer's cache of lighting per surface cell, kept on the GPU in the "Radiance hashmap"
// buffer (layout.h), with the three programs that maintain it every frame, and the four textures whose size
// follows the render size and which the ray-marched passes share (the primary texture, the colour output and
// radiance textures A and B).
//
// Every FrameUpdate (after the Camera's) it resizes the four textures, replaces the map with an empty one when the
// render size changed (targets_recreated() then holds for that frame: passes rebuild their bind groups in
// FramePrepare), swaps the halves and writes the new header through the queue, ahead of the frame's commands.
// Within the frame's compute pass, after the primary pass has inserted this frame's keys:
//
//   hashmap->record_maintenance(*encoder);  // dispatch indirect, initialize (byte 16), clear (byte 0)
//
// after which the previous half's work-list region is free for the direct-light table.

#include <cstdint>

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/layout.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/scene/camera.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/dynamic_texture.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"
#include "game/hal/settings/graphics_settings.h"

namespace graphics::pass::ray_marched {

// The GPU objects and the per-frame state, apart from the framework.
class RadianceHashmapResources {
 public:
  RadianceHashmapResources(hal::gpu::Device& device, const hal::gpu::Queue& queue, scene::RenderSize render,
                           VkFormat surface_format);

  // One frame's update: sizes, a new map on a size change, the halves swapped and the header written.
  void update(hal::gpu::Device& device, const hal::gpu::Queue& queue, scene::RenderSize render, WindowSize window,
              bool antialiasing);
  // The three maintenance dispatches, each ordered after everything recorded before it.
  void record_maintenance(hal::gpu::CommandEncoder& encoder) const;

  const hal::gpu::DynamicTexture& primary_texture() const { return primary_; }
  const hal::gpu::DynamicTexture& color_output_texture() const { return color_output_; }
  const hal::gpu::TextureView& color_output_view() const { return color_output_.view(); }
  const hal::gpu::DynamicTexture& radiance_texture_a() const { return radiance_a_; }
  const hal::gpu::DynamicTexture& radiance_texture_b() const { return radiance_b_; }
  VkFormat color_output_format() const { return color_output_.format(); }
  const hal::gpu::Buffer& hashmap_buffer() const { return hashmap_; }
  const hal::gpu::Buffer& dispatch_buffer() const { return dispatch_; }
  const hal::gpu::BindGroup& dispatch_indirect_bind_group() const { return dispatch_group_; }
  const hal::gpu::BindGroup& update_bind_group() const { return update_group_; }
  const hal::gpu::ComputePipeline& dispatch_indirect_pipeline() const { return dispatch_pipeline_; }
  const hal::gpu::ComputePipeline& initialize_pipeline() const { return initialize_pipeline_; }
  const hal::gpu::ComputePipeline& clear_pipeline() const { return clear_pipeline_; }
  std::uint32_t log2_capacity() const { return log2_capacity_; }
  std::uint8_t half_flag() const { return half_flag_; }
  bool targets_recreated() const { return targets_recreated_; }
  bool straight_to_swapchain() const { return straight_to_swapchain_; }

 private:
  void create_map(hal::gpu::Device& device);
  void write_header(const hal::gpu::Queue& queue) const;

  hal::gpu::DynamicTexture color_output_;
  hal::gpu::DynamicTexture radiance_a_;
  hal::gpu::DynamicTexture radiance_b_;
  hal::gpu::DynamicTexture primary_;
  hal::gpu::Buffer dispatch_;
  hal::gpu::BindGroupLayout dispatch_layout_;
  hal::gpu::BindGroupLayout update_layout_;
  hal::gpu::ComputePipeline dispatch_pipeline_;
  hal::gpu::ComputePipeline initialize_pipeline_;
  hal::gpu::ComputePipeline clear_pipeline_;
  std::uint32_t log2_capacity_ = 0;
  hal::gpu::Buffer hashmap_;
  hal::gpu::BindGroup dispatch_group_;
  hal::gpu::BindGroup update_group_;
  std::uint8_t half_flag_ = 1;
  bool targets_recreated_ = false;
  bool straight_to_swapchain_ = false;
};

// RadianceHashmap on any surface (frame_phases.h); `RadianceHashmap` is the window's.
template <class Surface>
class BasicRadianceHashmap : public RadianceHashmapResources {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<hal::GraphicsSettings>, framework::Shared<BasicRenderEncoder<Surface>>,
                              framework::Shared<hal::gpu::GpuDevice>, framework::Shared<scene::BasicCamera<Surface>>>;
  static constexpr auto handlers() { return framework::handlers(&BasicRadianceHashmap::on_frame_update); }

  BasicRadianceHashmap(framework::ContextHandle context, Dependencies dependencies)
      : RadianceHashmapResources(dependencies.template get<hal::gpu::GpuDevice>()->device(),
                                 dependencies.template get<hal::gpu::GpuDevice>()->queue(),
                                 render_size_of(dependencies),
                                 dependencies.template get<BasicRenderEncoder<Surface>>()->surface_format()),
        context_(std::move(context)),
        dependencies_(dependencies) {}

  void on_frame_update(const FrameUpdate&) {
    auto gpu = dependencies_.template get<hal::gpu::GpuDevice>();
    update(gpu->device(), gpu->queue(), render_size_of(dependencies_),
           dependencies_.template get<BasicRenderEncoder<Surface>>()->window_size(),
           dependencies_.template get<hal::GraphicsSettings>()->get().antialiasing);
  }

 private:
  static scene::RenderSize render_size_of(const Dependencies& dependencies) {
    auto camera = dependencies.template get<scene::BasicCamera<Surface>>();
    return {camera->render_width(), camera->render_height()};
  }

  framework::ContextHandle context_;
  Dependencies dependencies_;
};

using RadianceHashmap = BasicRadianceHashmap<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
