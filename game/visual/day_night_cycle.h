#pragma once
// The server's day and night: on every tick, from the world clock's time of day, turns the sky (where the sun and
// moon stand), samples the background colours on the sun's and the moon's side, fades the stars in at night, and
// lets cloud cover hide the sun, moon and stars and grey the sky. It writes every entity with Skybox and
// SkyboxDayCycle; entity replication carries the result to the clients.

#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "framework/context.h"
#include "game/timing/frame_time.h"
#include "game/timing/world/world_clock.h"
#include "game/world/components.h"
#include "game/world/entity_world.h"

namespace visual {

// The fraction of the day in [0, 1) of a time (whole seconds only; 0.5 is noon).
float time_of_day(const timing::world::DateTime& time);
// The rotation that turns `axis` (unit length) onto +x along the shortest arc.
glm::quat rotation_onto_x(const glm::vec3& axis);
// What the cycle writes at time of day `t`; `clouds` is changed too (its brightness) when present.
void apply_day_cycle(float t, game::world::Skybox& sky, const game::world::SkyboxDayCycle& cycle,
                     game::world::SkyboxClouds* clouds);

class DayNightCycle {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<timing::world::WorldClock>,
                                               framework::Mutable<game::world::EntityWorld>>;
  static constexpr auto handlers() { return framework::handlers(&DayNightCycle::on_tick); }

  DayNightCycle(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  void on_tick(const timing::Tick&);

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
};

}  // namespace visual
