#pragma once
// The sky entity as the server creates it: the sun, moon and stars, the day cycle with its two background colour
// tables, the clouds and the fog, with their start values.

#include <memory>
#include <vector>

#include "ecs/world.h"
#include "game/world/components.h"

namespace visual {

// Sky colour on the sun's side and on the moon's side through the day (time of day, then red, green, blue).
const std::vector<game::world::Keyframe>& sun_background_keyframes();
const std::vector<game::world::Keyframe>& moon_background_keyframes();

game::world::Skybox start_skybox();
// Turns about the unit vector along (-3, 0, -2); both keyframe tables shared, not copied.
game::world::SkyboxDayCycle start_day_cycle();
game::world::SkyboxClouds start_clouds();
game::world::SkyboxFog start_fog();

// Spawns one entity with the four sky components at their start values.
ecs::Entity spawn_sky(ecs::World& world);

}  // namespace visual
