#pragma once
// The sky of a server's world: one entity with the sky's four components, spawned by the server root with its start
// values. The day and night cycle rewrites it every tick; ServerStartup covers it with clouds.

#include "ecs/entity.h"
#include "ecs/world.h"
#include "game/world/components.h"

namespace server {

inline constexpr const char* kNoSkylight = "No skylight was present in scene.";

game::world::Skybox sky_start_skybox();
game::world::SkyboxDayCycle sky_start_day_cycle();
game::world::SkyboxClouds sky_start_clouds();
game::world::SkyboxFog sky_start_fog();

ecs::Entity spawn_sky(ecs::World& world);
// Full cloud cover on the first entity with a SkyboxDayCycle; stops with "No skylight was present in scene." when
// there is none.
void cover_sky(ecs::World& world);

}  // namespace server
