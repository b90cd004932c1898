/*
 * Supplies the start values of a server's sky and puts them on one entity. cover_sky later finds
 * that entity by its SkyboxDayCycle and replaces its clouds, so it has to run after spawn_sky.
 */
#include "game/server/sky.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <glm/geometric.hpp>

#include "base/fatal.h"

namespace server {

using game::world::Keyframe;
using game::world::KeyframeList;

namespace {

glm::vec4 color(float r, float g, float b, float a) {
  return glm::clamp(glm::vec4(r, g, b, a), glm::vec4(0.0f), glm::vec4(1.0f));
}

// Orders keyframes by time, keeping the given order where times are equal. The result is shared
// and const, so copies of a cycle can point to one list.
KeyframeList sorted(std::vector<Keyframe> keyframes) {
  std::stable_sort(keyframes.begin(), keyframes.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
  return std::make_shared<const std::vector<Keyframe>>(std::move(keyframes));
}

}  // namespace

game::world::Skybox sky_start_skybox() {
  game::world::Skybox sky;
  sky.rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  sky.sun_color = color(1.0f, 1.0f, 0.717f, 1.0f);
  sky.moon_color = color(0.8f, 0.8f, 1.0f, 1.0f);
  sky.star_color = color(0.8f, 0.8f, 1.0f, 0.0f);
  sky.sun_size = 0.035f;
  sky.moon_size = 0.03f;
  sky.reserved = {0.7f, 0.3f};
  sky.sun_background_color = {0.20864f, 0.52712f, 0.85499f};
  sky.moon_background_color = {0.1206912f, 0.2821696f, 0.683992f};
  return sky;
}

game::world::SkyboxDayCycle sky_start_day_cycle() {
  game::world::SkyboxDayCycle cycle;
  // Scaled to length 1: (-3, 0, -2) has length about 3.606 and becomes about (-0.832, 0, -0.555).
  cycle.axis = glm::normalize(glm::vec3(-3.0f, 0.0f, -2.0f));
  cycle.sun_background_keyframes = sorted({
      {0.2125f, {0.0015175239f, 0.0020951133f, 0.010114516f}},
      {0.2525f, {0.89743143f, 0.620174f, 0.13914011f}},
      {0.3025f, {0.20864f, 0.52712f, 0.85499f}},
      {0.68f, {0.20864f, 0.52712f, 0.85499f}},
      {0.725f, {0.95f, 0.25f, 0.05f}},
      {0.77f, {0.0015175239f, 0.0020951133f, 0.010114516f}},
  });
  // The two dark entries are 2.5 times the dark colour of the sun's list: 0.0015175239 becomes
  // 0.0037938096.
  cycle.moon_background_keyframes = sorted({
      {0.22f, {0.0037938096f, 0.005237783f, 0.02528629f}},
      {0.32f, {0.15648f, 0.39534f, 0.67499995f}},
      {0.68f, {0.15648f, 0.39534f, 0.67499995f}},
      {0.76f, {0.0037938096f, 0.005237783f, 0.02528629f}},
  });
  cycle.star_fade = 0.1f;
  return cycle;
}

game::world::SkyboxClouds sky_start_clouds() {
  // Filled by position, so reordering the component's fields would change what these numbers mean.
  return {{0.01f, 0.02f}, {0.125f, 0.125f}, 0.65f, 0.4f, 0.4f, 5.0f};
}

game::world::SkyboxFog sky_start_fog() { return {9500.0f, 4250.0f}; }

ecs::Entity spawn_sky(ecs::World& world) {
  return world.spawn(sky_start_skybox(), sky_start_day_cycle(), sky_start_clouds(), sky_start_fog());
}

void cover_sky(ecs::World& world) {
  std::optional<ecs::Entity> sky;
  world.for_each<const game::world::SkyboxDayCycle&>([&](ecs::Entity entity, const game::world::SkyboxDayCycle&) {
    // The callback runs for every match, so the check keeps the first entity instead of the last.
    if (!sky) sky = entity;
  });
  if (!sky) base::fatal(kNoSkylight);
  // Built from the start values, not from the entity's present clouds, so earlier changes to those
  // are lost.
  game::world::SkyboxClouds clouds = sky_start_clouds();
  clouds.density = 1.0f;
  world.insert(*sky, clouds);
}

}  // namespace server
