#pragma once
// SkyboxResources: everything the sky shading (shaders/sky.glsl) reads, as "Skybox bind group" (bound at
// SKYBOX_BIND_GROUP = 1 by the primary pass): the SkyboxInput uniform, rebuilt from the sky entity and uploaded on
// every FramePrepare with the clouds drifted by the frame's time; "Material atlas", the 512 x 512 cloud noise with
// its nine mip levels made on the CPU once; and "Cloud noise sampler" (repeat, linear).

#include <optional>
#include <span>

#include <glm/vec2.hpp>

#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/sky.h"
#include "game/client/graphics/scene/camera.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"
#include "game/timing/frame_timer.h"
#include "game/world/entity_world.h"

namespace graphics::pass::ray_marched {

inline constexpr std::uint32_t SKYBOX_BIND_GROUP = 1;

// The GPU objects, apart from the framework.
struct SkyboxObjects {
  SkyboxObjects(hal::gpu::Device& device, const hal::gpu::Queue& queue);

  hal::gpu::FixedBuffer input;  // "Fixed buffer", 240 bytes
  hal::gpu::TextureView cloud_noise;
  hal::gpu::Sampler sampler;
  hal::gpu::BindGroupLayout layout;
  hal::gpu::BindGroup bind_group;
};

// SkyboxResources on any surface (frame_phases.h); `SkyboxResources` is the window's.
template <class Surface>
class BasicSkyboxResources {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<game::world::EntityWorld>, framework::Shared<hal::gpu::GpuDevice>,
                              framework::Shared<timing::FrameTimer>, framework::Shared<scene::BasicCamera<Surface>>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&BasicSkyboxResources::on_frame_prepare); }

  BasicSkyboxResources(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)),
        dependencies_(dependencies),
        objects_(dependencies_.template get<hal::gpu::GpuDevice>()->device(),
                 dependencies_.template get<hal::gpu::GpuDevice>()->queue()) {}

  void on_frame_prepare(const FramePrepare&) {
    const std::optional<scene::Sky> sky =
        scene::find_sky(dependencies_.template get<game::world::EntityWorld>()->world());
    if (sky && sky->clouds)
      cloud_offset_ =
          advance_cloud_offset(cloud_offset_, *sky->clouds, dependencies_.template get<timing::FrameTimer>()->delta());
    glm::mat4 orientation;
    {
      auto camera = dependencies_.template get<scene::BasicCamera<Surface>>();
      orientation = scene::camera_inverse_projection_oriented({camera->render_width(), camera->render_height()},
                                                              camera->projection(), camera->transform().rotation);
    }
    input_ = skybox_input(sky, cloud_offset_, orientation);
    objects_.input.write(dependencies_.template get<hal::gpu::GpuDevice>()->queue(),
                         std::as_bytes(std::span(&input_, 1)));
  }

  const hal::gpu::BindGroupLayout& bind_group_layout() const { return objects_.layout; }
  const hal::gpu::BindGroup& bind_group() const { return objects_.bind_group; }
  const hal::gpu::Buffer& input_buffer() const { return objects_.input.buffer(); }
  const hal::gpu::TextureView& cloud_noise_view() const { return objects_.cloud_noise; }
  const SkyboxInput& input() const { return input_; }
  glm::vec2 cloud_offset() const { return cloud_offset_; }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
  SkyboxObjects objects_;
  SkyboxInput input_;
  glm::vec2 cloud_offset_{0.0f};
};

using SkyboxResources = BasicSkyboxResources<hal::windowing::WindowSurface>;

}  // namespace graphics::pass::ray_marched
