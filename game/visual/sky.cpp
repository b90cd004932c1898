/*
 * Builds the start values of the sky's four components and spawns them on one entity. Both colour
 * tables are made on first use and handed out either by reference or as shared pointers, so day
 * cycles hold the same lists. The start values last until the day cycle first runs, which then
 * rewrites rotation, colours and cloud brightness.
 */
#include "game/visual/sky.h"

namespace visual {

using game::world::Keyframe;

namespace {

// Keep the stored lists alive for the program's life: every SkyboxDayCycle shares them.
const std::shared_ptr<const std::vector<Keyframe>>& sun_table() {
  // Times must ascend, as sampling does a binary search. Equal colours at 0.3025 and 0.68 hold the
  // day colour flat, and equal first and last colours do the same for night across midnight.
  static const auto table = std::make_shared<const std::vector<Keyframe>>(std::vector<Keyframe>{
      {0.2125f, {1.5175239e-3f, 2.0951133e-3f, 1.0114516e-2f}},
      {0.2525f, {0.89743143f, 0.620174f, 0.13914011f}},
      {0.3025f, {0.20864f, 0.52712f, 0.85499f}},
      {0.68f, {0.20864f, 0.52712f, 0.85499f}},
      {0.725f, {0.95f, 0.25f, 0.05f}},
      {0.77f, {1.5175239e-3f, 2.0951133e-3f, 1.0114516e-2f}},
  });
  return table;
}

const std::shared_ptr<const std::vector<Keyframe>>& moon_table() {
  // Flat by day from 0.32 to 0.68; at 0.27, midway through the morning blend, the colour is the
  // mean of its neighbours.
  static const auto table = std::make_shared<const std::vector<Keyframe>>(std::vector<Keyframe>{
      {0.22f, {3.7938096e-3f, 5.237783e-3f, 2.528629e-2f}},
      {0.32f, {0.15648f, 0.39534f, 0.67499995f}},
      {0.68f, {0.15648f, 0.39534f, 0.67499995f}},
      {0.76f, {3.7938096e-3f, 5.237783e-3f, 2.528629e-2f}},
  });
  return table;
}

}  // namespace

const std::vector<Keyframe>& sun_background_keyframes() { return *sun_table(); }
const std::vector<Keyframe>& moon_background_keyframes() { return *moon_table(); }

game::world::Skybox start_skybox() {
  game::world::Skybox sky;
  sky.rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);  // (w, x, y, z): the identity
  sky.sun_color = {1.0f, 1.0f, 0.717f, 1.0f};
  sky.moon_color = {0.8f, 0.8f, 1.0f, 1.0f};
  // Alpha is the stars' opacity, which the cycle sets from the time of day.
  sky.star_color = {0.8f, 0.8f, 1.0f, 0.0f};
  sky.sun_size = 0.035f;
  sky.moon_size = 0.03f;
  sky.reserved = {0.7f, 0.3f};
  sky.sun_background_color = {0.20864f, 0.52712f, 0.85499f};
  sky.moon_background_color = {0.1206912f, 0.2821696f, 0.683992f};
  return sky;
}

game::world::SkyboxDayCycle start_day_cycle() {
  game::world::SkyboxDayCycle cycle;
  // (-3, 0, -2) divided by the square root of 13; rotation_onto_x needs unit length.
  cycle.axis = {-0.83205026f, 0.0f, -0.5547002f};
  cycle.sun_background_keyframes = sun_table();
  cycle.moon_background_keyframes = moon_table();
  cycle.star_fade = 0.1f;
  return cycle;
}

game::world::SkyboxClouds start_clouds() {
  game::world::SkyboxClouds clouds;
  clouds.velocity = {0.01f, 0.02f};
  clouds.scale = {0.125f, 0.125f};
  clouds.brightness = 0.65f;
  clouds.variation = 0.4f;
  // Below 0.7, so these clouds hide nothing.
  clouds.density = 0.4f;
  clouds.falloff = 5.0f;
  return clouds;
}

game::world::SkyboxFog start_fog() { return {9500.0f, 4250.0f}; }

ecs::Entity spawn_sky(ecs::World& world) {
  return world.spawn(start_skybox(), start_day_cycle(), start_clouds(), start_fog());
}

}  // namespace visual
