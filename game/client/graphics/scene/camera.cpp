#include "game/client/graphics/scene/camera.h"

#include <algorithm>
#include <cmath>

#include <glm/matrix.hpp>

#include "base/log.h"

namespace graphics::scene {

RenderSize render_size(const hal::ResolutionMode& mode, WindowSize window) {
  RenderSize size;
  if (mode.is_fixed()) {
    size = {mode.width, mode.height};
  } else {
    const std::uint32_t scale = std::max<std::uint32_t>(mode.scale, 1);
    size = {std::max<std::uint32_t>(window.width, 1) / scale, std::max<std::uint32_t>(window.height, 1) / scale};
  }
  return {std::max<std::uint32_t>(size.width, 1), std::max<std::uint32_t>(size.height, 1)};
}

float usable_field_of_view(float field_of_view) {
  if (std::isnan(field_of_view)) return hal::GraphicsSettingsState{}.field_of_view;
  return std::clamp(field_of_view, hal::kMinFieldOfView, hal::kMaxFieldOfView);
}

CameraProjection camera_projection(RenderSize size, float field_of_view) {
  const float fov = usable_field_of_view(field_of_view);
  const float f = std::cos(fov / 2) / std::sin(fov / 2);
  const float a = static_cast<float>(size.width) / static_cast<float>(size.height);
  CameraProjection out;
  out.projection = glm::mat4(glm::vec4(f / a, 0, 0, 0), glm::vec4(0, f, 0, 0), glm::vec4(0, 0, 0, 1),
                             glm::vec4(0, 0, 1, 0));
  out.inverse_projection = glm::inverse(out.projection);
  const glm::mat4 to_texture(glm::vec4(0.5f, 0, 0, 0), glm::vec4(0, 0.5f, 0, 0), glm::vec4(0, 0, 1, 0),
                             glm::vec4(0.5f, 0.5f, 0, 1));
  out.texture_projection = to_texture * out.projection;
  out.inverse_texture_projection = glm::inverse(out.texture_projection);
  const float sx = std::sqrt((f / a) * (f / a) + 1);
  const float sy = std::sqrt(f * f + 1);
  out.planes = {glm::vec4(0, 0, -1, -1), glm::vec4(-f / a, 0, -1, -1) / sx, glm::vec4(f / a, 0, -1, -1) / sx,
                glm::vec4(0, -f, -1, -1) / sy, glm::vec4(0, f, -1, -1) / sy};
  return out;
}

game::world::Transform player_transform(const ecs::World& entities, ecs::Entity player, const game::world::Transform& last,
                                  bool& warned) {
  if (const auto* transform = entities.get<game::world::Transform>(player)) {
    warned = false;
    return *transform;
  }
  if (!warned) {
    logging::warn("graphics::scene", "The local player {} has no transform; the camera keeps its last one.",
                  ecs::to_string(player));
    warned = true;
  }
  return last;
}

}  // namespace graphics::scene
