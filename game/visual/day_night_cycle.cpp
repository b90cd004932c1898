/*
 * Sets the look of the sky from the world time on every Tick. on_tick reads WorldClock, turns it
 * into a fraction of a day, and applies that to each entity with a Skybox and a SkyboxDayCycle;
 * SkyboxClouds is optional and may be null. The colours are sampled from keyframes first, then
 * dimmed by cloud cover.
 */
#include "game/visual/day_night_cycle.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/geometric.hpp>

#include "game/visual/keyframes.h"

namespace visual {

using game::world::Skybox;
using game::world::SkyboxClouds;
using game::world::SkyboxDayCycle;

namespace {

// Beyond these the axis is taken as +x itself or its opposite: the cross product is too short to normalise.
constexpr float kParallel = 0.99999976f;

float largest(const glm::vec3& c) { return std::max({c.x, c.y, c.z}); }

// Blends towards the grey of the same mean; clear and cover add up to 1.
glm::vec3 overcast(const glm::vec3& color, float clear, float cover) {
  const float mean = (color.x + color.y + color.z) / 3.0f;
  return glm::clamp(clear * color + cover * mean, 0.0f, 1.0f);
}

}  // namespace

// 0 at midnight, 0.5 at noon. Nanoseconds are dropped, so the sky moves in whole seconds.
float time_of_day(const timing::world::DateTime& time) {
  return static_cast<float>(time.seconds_of_day) / 86'400.0f;
}

// The axis must have unit length: its x is used as the cosine of the angle to +x.
glm::quat rotation_onto_x(const glm::vec3& axis) {
  const float d = axis.x;
  if (d > kParallel) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  if (d < -kParallel) {
    // A half turn about any axis perpendicular to `axis`.
    glm::vec3 perpendicular = glm::cross(axis, glm::vec3(0.0f, 1.0f, 0.0f));
    if (glm::dot(perpendicular, perpendicular) < 1e-6f) perpendicular = glm::cross(axis, glm::vec3(0.0f, 0.0f, 1.0f));
    perpendicular = glm::normalize(perpendicular);
    return glm::quat(0.0f, perpendicular.x, perpendicular.y, perpendicular.z);
  }
  const glm::vec3 c = glm::cross(axis, glm::vec3(1.0f, 0.0f, 0.0f));
  // Normalising (1 + cosine, cross product) gives the half-angle quaternion without trigonometry.
  return glm::normalize(glm::quat(1.0f + d, c.x, c.y, c.z));
}

void apply_day_cycle(float t, Skybox& sky, const SkyboxDayCycle& cycle, SkyboxClouds* clouds) {
  // Half the angle, as a quaternion needs: 0 at t = 0.25, pi / 4 at noon.
  const float h = (2.0f * std::numbers::pi_v<float> * t - std::numbers::pi_v<float> / 2.0f) / 2.0f;
  const glm::quat day(std::cos(h), std::sin(h), 0.0f, 0.0f);  // about x by 2 pi t - pi / 2
  // The right-hand rotation applies first: the axis is brought onto x, then the day turns about x.
  sky.rotation = day * rotation_onto_x(cycle.axis);

  sky.sun_background_color = sample_keyframes(*cycle.sun_background_keyframes, t);
  sky.moon_background_color = sample_keyframes(*cycle.moon_background_keyframes, t);

  // Zero from t = 0.25 to 0.75. With star_fade 0, the stars are full up to 0.125 and from 0.875.
  const float stars =
      std::clamp((4.0f * std::abs(t - 0.5f) - 1.0f) / (0.5f - 0.5f * cycle.star_fade), 0.0f, 1.0f);
  sky.star_color.w = stars;

  if (clouds == nullptr) return;
  // Has to come before the overcast blend below, which changes these colours.
  clouds->brightness = (largest(sky.sun_background_color) + largest(sky.moon_background_color)) / 2.0f;
  // No cover up to density 0.7, half at 0.85, full at 1.
  const float cover = std::clamp((clouds->density - 0.7f) / 0.3f, 0.0f, 1.0f);
  const float clear = 1.0f - cover;
  sky.sun_color.w = clear;
  sky.moon_color.w = clear;
  sky.star_color.w = stars * clear;
  // The colours were sampled afresh above, so the blend does not build up over ticks.
  sky.sun_background_color = overcast(sky.sun_background_color, clear, cover);
  sky.moon_background_color = overcast(sky.moon_background_color, clear, cover);
}

void DayNightCycle::on_tick(const timing::Tick&) {
  const float t = time_of_day(deps_.get<timing::world::WorldClock>()->time());
  auto entities = deps_.get_mut<game::world::EntityWorld>();
  entities->world_mut().for_each<Skybox&, const SkyboxDayCycle&, SkyboxClouds*>(
      [t](Skybox& sky, const SkyboxDayCycle& cycle, SkyboxClouds* clouds) { apply_day_cycle(t, sky, cycle, clouds); });
}

}  // namespace visual
