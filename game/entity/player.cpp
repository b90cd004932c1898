/*
 * Spawns and despawns player entities and applies reported movement under a speed limit. An update
 * must have finite values, a rotation with a direction and an entity that holds both components
 * before anything is changed. The position then moves towards the reported one by no more than the
 * player's allowance, which refills with time, while the unit rotation and the velocity are taken
 * over without such a limit.
 */
#include "game/entity/player.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/log.h"
#include "game/world/transform.h"

namespace entity::player {
namespace {

using game::world::Transform;
using game::world::Velocity;

bool finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

ecs::Entity player_joined(const framework::ContextHandle& context, game::world::EntityWorld& world) {
  const ecs::Entity player = world.world_mut().spawn(Transform{kSpawnPosition, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)},
                                                     game::world::Player{}, Velocity{},
                                                     game::world::PlayerReserved{}, game::world::Provoker{});
  context.raise(on::PlayerSpawned{player});
  logging::info(kLogTarget, "Player joined the game. (ID: {})", player);
  return player;
}

void PlayerManager::on_player_joined(const on::PlayerJoined&) {
  auto world = deps_.get_mut<game::world::EntityWorld>();
  player_joined(context_, *world);
}

void PlayerManager::on_player_left(const on::PlayerLeft& left) {
  // Erased before the despawn is tried, so the entry goes even when the entity is already gone. A
  // repeated leave then ends at the next check, with no second event.
  allowances_.erase(left.player);
  auto world = deps_.get_mut<game::world::EntityWorld>();
  if (!world->world_mut().despawn(left.player)) return;
  context_.raise(on::PlayerDespawned{left.player});
  logging::info(kLogTarget, "Player left the game. (ID: {})", left.player);
}

void PlayerManager::on_apply_player_update(const notify::ApplyPlayerUpdate& update) {
  if (!std::isfinite(game::world::rotation_length(update.transform.rotation)) || !finite(update.velocity.linear) ||
      !finite(update.velocity.angular)) {
    logging::debug(kLogTarget, "Refused an update of player {}: a value is not finite.", update.player);
    return;
  }
  const std::optional<glm::quat> rotation = game::world::unit_rotation(update.transform.rotation);
  if (!rotation) {
    logging::debug(kLogTarget, "Refused an update of player {}: its rotation has no direction.", update.player);
    return;
  }
  auto world = deps_.get_mut<game::world::EntityWorld>();
  ecs::World& entities = world->world_mut();
  Transform* transform = entities.get<Transform>(update.player);
  Velocity* velocity = entities.get<Velocity>(update.player);
  // This check comes before allowance_of, which would otherwise add an entry for an entity that
  // cannot move.
  if (transform == nullptr || velocity == nullptr) return;

  // Towards the reported position, at most what the allowance holds (along the straight line), in 64 bits.
  Allowance& allowance = allowance_of(update.player);
  const double bound = allowance.units;
  double delta[3];
  double squared = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    delta[axis] = static_cast<double>(std::int64_t{update.transform.position[axis]} - transform->position[axis]);
    squared += delta[axis] * delta[axis];
  }
  const double distance = std::sqrt(squared);
  // One factor for all three axes keeps the direction: with 5 units allowed and a delta of (6, 8,
  // 0), the distance is 10, the scale 0.5 and the step (3, 4, 0). A distance of 0 takes the other
  // branch, so nothing is divided by zero.
  const double scale = distance > bound ? bound / distance : 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    // Truncation toward zero keeps the step within the bound, and the sum between the two positions, so it fits
    // 32 bits; the step itself need not (a bound wider than the coordinate range lets it reach 2^32 - 1).
    const auto step = static_cast<std::int64_t>(delta[axis] * scale);
    transform->position[axis] = static_cast<std::int32_t>(std::int64_t{transform->position[axis]} + step);
  }
  // The charge is the distance before truncation, up to the bound: from 5 units, a move of 2
  // leaves 3 and a move of 10 leaves 0.
  allowance.units = std::max(0.0, allowance.units - std::min(distance, bound));
  transform->rotation = *rotation;
  *velocity = update.velocity;
}

PlayerManager::Allowance& PlayerManager::allowance_of(ecs::Entity player) {
  const timing::Instant now = deps_.get<timing::FrameTime>()->instant;
  const double per_second = static_cast<double>(max_step_voxels_) * game::world::kPositionUnitsPerVoxel;
  // A player's first update gets a full second's worth of movement; an entry that already exists
  // is left as it is and refilled below.
  auto [at, inserted] = allowances_.try_emplace(player, Allowance{now, per_second});
  Allowance& allowance = at->second;
  if (!inserted) {
    const double seconds = now.saturating_since(allowance.filled).as_secs_f64();
    // Unused time is saved up for one second at most: at 100 units per second, 20 units left grow
    // to 70 after half a second and stop at 100 after ten.
    allowance.units = std::min(per_second, allowance.units + seconds * per_second);
    allowance.filled = now;
  }
  return allowance;
}

}  // namespace entity::player
