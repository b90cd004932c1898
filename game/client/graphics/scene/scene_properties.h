#pragma once
// The uniform every marching shader reads: how the scene is lit, how a pixel maps to a view ray, where the camera
// is, and which sample of the rotating indirect-lighting pattern this frame uses. ScenePropertiesBuffer recomputes
// it on every FramePrepare and writes all 128 bytes, so every pass of the frame sees the same values.
//
// Shaders: a pixel's view direction is (M * (x, y, 1, 1)).xyz / w with M = camera_inverse_projection_oriented;
// indirect_array_sample_offset_dither.y == INDIRECT_LIGHTING_OFF (2) switches indirect lighting off.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "framework/context.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/scene/camera.h"
#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/settings/graphics_settings.h"
#include "game/timing/frame_timer.h"
#include "game/world/components.h"
#include "game/world/entity_world.h"

namespace graphics::scene {

inline constexpr std::uint32_t INDIRECT_LIGHTING_OFF = 2;
// The diagonal of a 4-voxel brick (4 * sqrt(3)) plus half a voxel: how far the depth prepass backs off.
inline constexpr float kDepthCoverageMargin = 7.4282031f;

// std140, the offsets the shaders declare.
struct SceneLighting {
  glm::vec4 directional_light_color_ambient_intensity{0.0f};
  glm::vec4 directional_light_direction{0.0f};
};
struct SceneProperties {
  SceneLighting lighting;
  glm::mat4 camera_inverse_projection_oriented{1.0f};
  glm::vec4 camera_position_max_unit_depth{0.0f};
  glm::uvec4 indirect_array_sample_offset_dither{0u};
};
static_assert(sizeof(SceneLighting) == 32);
static_assert(offsetof(SceneProperties, lighting) == 0);
static_assert(offsetof(SceneProperties, camera_inverse_projection_oriented) == 32);
static_assert(offsetof(SceneProperties, camera_position_max_unit_depth) == 96);
static_assert(offsetof(SceneProperties, indirect_array_sample_offset_dither) == 112);
static_assert(sizeof(SceneProperties) == 128);

struct Sky {
  game::world::Skybox skybox;
  std::optional<game::world::SkyboxClouds> clouds;
};

struct ScenePropertiesInputs {
  RenderSize render;
  WindowSize window;
  glm::mat4 projection{1.0f};
  glm::mat4 inverse_projection{1.0f};
  game::world::Transform camera;
  std::uint64_t frame_count = 0;
  bool indirect_lighting = true;
  std::optional<Sky> sky;  // the first entity with a Skybox
};

SceneProperties scene_properties(const ScenePropertiesInputs& inputs);
// The pixel-to-world-orientation matrix: pixel (x, y, 1, 1) of the render to a world direction (divided by w).
glm::mat4 camera_inverse_projection_oriented(RenderSize render, const glm::mat4& projection,
                                             const glm::quat& camera_rotation);
SceneLighting scene_lighting(const std::optional<Sky>& sky);
// A 24.8 fixed-point coordinate as a float: (p >> 8) + (p & 255) / 256.
float fixed_to_float(std::int32_t p);

// The first entity with a Skybox, and its SkyboxClouds.
std::optional<Sky> find_sky(const ecs::World& entities);

// ScenePropertiesBuffer on any surface (frame_phases.h); `ScenePropertiesBuffer` is the window's.
template <class Surface>
class BasicScenePropertiesBuffer {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<game::world::EntityWorld>, framework::Shared<hal::GraphicsSettings>,
                              framework::Shared<BasicRenderEncoder<Surface>>,
                              framework::Shared<hal::gpu::GpuDevice>, framework::Shared<timing::FrameTimer>,
                              framework::Shared<BasicCamera<Surface>>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&BasicScenePropertiesBuffer::on_frame_prepare); }

  // The buffer ("Fixed buffer", 128 bytes); nothing reaches the GPU before the first FramePrepare.
  BasicScenePropertiesBuffer(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)),
        dependencies_(dependencies),
        buffer_(dependencies_.template get<hal::gpu::GpuDevice>()->device(), sizeof(SceneProperties)) {}

  // Recomputes every field and writes all 128 bytes.
  void on_frame_prepare(const FramePrepare&) {
    ScenePropertiesInputs in;
    {
      auto camera = dependencies_.template get<BasicCamera<Surface>>();
      in.render = {camera->render_width(), camera->render_height()};
      in.projection = camera->projection();
      in.inverse_projection = camera->inverse_projection();
      in.camera = camera->transform();
    }
    in.window = dependencies_.template get<BasicRenderEncoder<Surface>>()->window_size();
    in.frame_count = dependencies_.template get<timing::FrameTimer>()->frame_count();
    in.indirect_lighting = dependencies_.template get<hal::GraphicsSettings>()->get().indirect_lighting;
    in.sky = find_sky(dependencies_.template get<game::world::EntityWorld>()->world());
    properties_ = scene_properties(in);
    buffer_.write(dependencies_.template get<hal::gpu::GpuDevice>()->queue(),
                  std::as_bytes(std::span(&properties_, 1)));
  }

  const SceneProperties& properties() const { return properties_; }
  const hal::gpu::Buffer& buffer() const { return buffer_.buffer(); }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
  SceneProperties properties_;
  hal::gpu::FixedBuffer buffer_;
};

using ScenePropertiesBuffer = BasicScenePropertiesBuffer<hal::windowing::WindowSurface>;

}  // namespace graphics::scene
