#pragma once
// Camera fixes, once per frame in FrameUpdate, the size at which the scene is rendered and the projection through
// which the marching shaders turn pixels into rays, and copies the local player's Transform for the systems that
// build the per-frame uniforms.
//
// View space is left-handed (looking along +z, x right, y up); the projection is perspective with an infinite far
// plane and reversed depth: view depth z > 0 maps to depth 1 / z, so the near plane is z = 1. It carries no
// orientation, position or jitter: users apply the copied Transform themselves.

#include <array>
#include <cstdint>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "framework/context.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/state/game_context.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/settings/graphics_settings.h"
#include "game/world/components.h"
#include "game/world/entity_world.h"

namespace graphics::scene {

struct RenderSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const RenderSize&) const = default;
};

// The render size for the resolution mode: the window's size divided by max(scale, 1), or the fixed size; any
// side of 0 becomes 1.
RenderSize render_size(const hal::ResolutionMode& mode, WindowSize window);

// The radiance hash map holds 40 + 56 c bytes, c the smallest power of two not below the render's pixel count, and
// is bound whole: a render size whose map the device cannot bind is rendered smaller.
inline constexpr std::uint64_t kRadianceHashmapHeaderBytes = 40;
inline constexpr std::uint64_t kRadianceHashmapSlotBytes = 56;
// The largest value when the byte count has no 64-bit value.
std::uint64_t radiance_hashmap_bytes(RenderSize size);
// The largest render size of `size`'s aspect whose radiance hash map fits in `limit` bytes: the longest longer side
// that fits, with the shorter side scaled alike and rounded to the nearest pixel (at least 1); `size` itself when
// it fits, 1 x 1 when nothing does.
RenderSize fit_radiance_hashmap(RenderSize size, std::uint64_t limit);
// What the Settings window says while the render size is shrunk: empty when `fitted` is `wanted`.
std::string render_size_note(RenderSize wanted, RenderSize fitted);

// The field of view the projection uses: the settings' range, a value that is not a number taking the default
// (0 or pi would make the matrices infinite, which no shader guards).
float usable_field_of_view(float field_of_view);

struct CameraProjection {
  glm::mat4 projection{1.0f};
  glm::mat4 inverse_projection{1.0f};
  glm::mat4 texture_projection{1.0f};
  glm::mat4 inverse_texture_projection{1.0f};
  std::array<glm::vec4, 5> planes{};  // near, left, right, bottom, top
};

// The matrices and frustum planes for a render size and a vertical field of view in radians.
CameraProjection camera_projection(RenderSize size, float field_of_view);

// The local player's Transform, or `last` when the player's entity or its Transform is gone (a server may remove
// them; the client link then leaves the game) — warning once per loss through `warned`.
game::world::Transform player_transform(const ecs::World& entities, ecs::Entity player, const game::world::Transform& last,
                                  bool& warned);

// The render size the device can render, remembered so that a size that must shrink is computed, and warned
// about, once rather than every frame.
class RenderSizeFit {
 public:
  RenderSize fit(RenderSize wanted, const hal::gpu::Limits& limits);
  // render_size_note of the last fit.
  const std::string& note() const { return note_; }

 private:
  RenderSize wanted_{0, 0};
  std::uint64_t limit_ = 0;
  RenderSize fitted_;
  std::string note_;
};

// Camera on any surface (frame_phases.h); `Camera` is the window's.
template <class Surface>
class BasicCamera {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<game::world::EntityWorld>, framework::Shared<hal::GraphicsSettings>,
                              framework::Shared<BasicRenderEncoder<Surface>>,
                              framework::Shared<client::state::GameContext>,
                              framework::Shared<hal::gpu::GpuDevice>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&BasicCamera::on_frame_update); }

  BasicCamera(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {}

  // The render size, the matrices and the player's Transform for this frame.
  void on_frame_update(const FrameUpdate&) {
    const hal::GraphicsSettingsState settings = dependencies_.template get<hal::GraphicsSettings>()->get();
    const RenderSize wanted =
        render_size(settings.resolution, dependencies_.template get<BasicRenderEncoder<Surface>>()->window_size());
    size_ = fitted_.fit(wanted, dependencies_.template get<hal::gpu::GpuDevice>()->limits());
    projection_ = camera_projection(size_, settings.field_of_view);
    const ecs::Entity player = dependencies_.template get<client::state::GameContext>()->player();
    transform_ = player_transform(dependencies_.template get<game::world::EntityWorld>()->world(), player,
                                  transform_, warned_);
    transform_copy_ = transform_;
  }

  const glm::mat4& projection() const { return projection_.projection; }
  const glm::mat4& inverse_projection() const { return projection_.inverse_projection; }
  const glm::mat4& texture_projection() const { return projection_.texture_projection; }
  const glm::mat4& inverse_texture_projection() const { return projection_.inverse_texture_projection; }
  const std::array<glm::vec4, 5>& planes() const { return projection_.planes; }
  const game::world::Transform& transform() const { return transform_; }
  const game::world::Transform& previous_transform() const { return transform_copy_; }
  std::uint32_t render_width() const { return size_.width; }
  std::uint32_t render_height() const { return size_.height; }
  // Why the render size is smaller than the settings ask, for the Settings window; empty when it is not.
  const std::string& render_size_note() const { return fitted_.note(); }

 private:
  framework::ContextHandle context_;
  Dependencies dependencies_;
  CameraProjection projection_;
  game::world::Transform transform_;
  game::world::Transform transform_copy_;
  RenderSize size_;
  RenderSizeFit fitted_;
  bool warned_ = false;
};

using Camera = BasicCamera<hal::windowing::WindowSurface>;

}  // namespace graphics::scene
