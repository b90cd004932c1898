/*
 * Computes the values of the scene uniform from plain inputs, without touching the GPU.
 * scene_properties fills the whole struct, taking the light from scene_lighting and the
 * pixel-to-direction matrix from camera_inverse_projection_oriented. find_sky runs beforehand,
 * because its result is one of the inputs. Nothing is kept between calls, so equal inputs give
 * equal uniforms.
 */
#include "game/client/graphics/scene/scene_properties.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <glm/matrix.hpp>

namespace graphics::scene {

float fixed_to_float(std::int32_t p) {
  // The shift rounds down and the masked fraction is never negative, so -1 becomes -1 + 255/256 =
  // -0.00390625.
  return static_cast<float>(p >> 8) + static_cast<float>(p & 255) / 256.0f;
}

SceneLighting scene_lighting(const std::optional<Sky>& sky) {
  if (!sky) return {};
  const glm::vec3 d = glm::conjugate(sky->skybox.rotation) * glm::vec3(0, 0, 1);
  const float density = sky->clouds ? sky->clouds->density : 0.0f;
  // Clouds count only above density 0.7 and hide the direct light completely at 1.0.
  const float overcast = std::clamp((density - 0.7f) / 0.3f, 0.0f, 1.0f);
  auto largest = [](const glm::vec3& c) { return std::max({c.r, c.g, c.b}); };
  const float brightness =
      (largest(sky->skybox.sun_background_color) + largest(sky->skybox.moon_background_color)) / 2;
  const float g = std::pow(brightness, 0.8f);
  // Direct light fades to nothing at the horizon, so the switch between sun and moon colour
  // doesn't jump. Under a clear sky it reaches its 0.6 share at |d.y| = 0.12.
  const float strength = std::clamp(std::min(0.6f * (1 - overcast), std::abs(d.y) / 0.2f) * g, 0.0f, 1.0f);
  const glm::vec3 colour = d.y >= 0 ? glm::vec3(sky->skybox.sun_color) : glm::vec3(sky->skybox.moon_color);
  // Flips the direction while the moon is the light, so its y is never negative.
  const float k = std::signbit(d.y) ? -1.0f : 1.0f;
  SceneLighting lighting;
  lighting.directional_light_color_ambient_intensity = glm::vec4(colour * strength, g * (1 - 0.6f * (1 - overcast)));
  lighting.directional_light_direction = glm::vec4(d * k, 0.15f);
  return lighting;
}

glm::mat4 camera_inverse_projection_oriented(RenderSize render, const glm::mat4& projection,
                                             const glm::quat& camera_rotation) {
  const auto rw = static_cast<float>(render.width);
  const auto rh = static_cast<float>(render.height);
  // The columns map clip space to pixels with y pointing down: (-1, 1) lands on (0, 0). No camera
  // translation enters the product, so its inverse yields directions.
  const glm::mat4 viewport(glm::vec4(rw / 2, 0, 0, 0), glm::vec4(0, -rh / 2, 0, 0), glm::vec4(0, 0, 1, 0),
                           glm::vec4(rw / 2, rh / 2, 0, 1));
  const glm::mat4 to_view = glm::mat4_cast(glm::conjugate(camera_rotation));
  return glm::inverse(viewport * projection * to_view);
}

SceneProperties scene_properties(const ScenePropertiesInputs& in) {
  SceneProperties out;
  out.lighting = scene_lighting(in.sky);

  out.camera_inverse_projection_oriented =
      camera_inverse_projection_oriented(in.render, in.projection, in.camera.rotation);
  const auto rw = static_cast<float>(in.render.width);
  const auto rh = static_cast<float>(in.render.height);

  const glm::vec4 u = in.inverse_projection * glm::vec4(2 / rw, 2 / rh, 1, 1);
  const float a = u.x / u.z;
  const float b = u.y / u.z;
  const glm::ivec3& p = in.camera.position;
  // a and b are the sideways steps of one pixel per unit of depth, so the reciprocal is the depth
  // at which a pixel's diagonal spans one voxel.
  out.camera_position_max_unit_depth = glm::vec4(fixed_to_float(p.x), fixed_to_float(p.y), fixed_to_float(p.z),
                                                 1 / std::sqrt(a * a + b * b) - kDepthCoverageMargin);

  const auto n = static_cast<std::uint32_t>(in.frame_count);
  // With indirect lighting on, y is 0 or 1, so it can't be mistaken for INDIRECT_LIGHTING_OFF.
  glm::uvec4 sample = in.indirect_lighting ? glm::uvec4(n & 7, n & 1, (n >> 1) & 1, 0)
                                           : glm::uvec4(0, INDIRECT_LIGHTING_OFF, 0, 0);
  sample.w = (in.render.width == in.window.width && in.render.height == in.window.height) ? 1 : 0;
  out.indirect_array_sample_offset_dither = sample;
  return out;
}

std::optional<Sky> find_sky(const ecs::World& entities) {
  std::optional<Sky> sky;
  entities.for_each<const game::world::Skybox&, const game::world::SkyboxClouds*>(
      [&](const game::world::Skybox& skybox, const game::world::SkyboxClouds* clouds) {
        // The visit runs on over the remaining entities, so later skyboxes must be ignored here.
        if (sky) return;
        sky = Sky{skybox, clouds ? std::optional(*clouds) : std::nullopt};
      });
  return sky;
}

}  // namespace graphics::scene
