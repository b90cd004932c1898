#pragma once
// Player entities on the server: spawned when a peer connects, removed when it leaves, and updated from what the
// client reports of its own player. Reports come from remote peers, so an update is checked before it lands: no
// non-finite values, a rotation that can be normalised, and a position that moves towards the reported one by at
// most what the player's movement allowance holds: it fills at a few times the client's own speed, up to one
// second's worth, so updates that arrive bunched still pass but no peer covers more ground in a second than that
// (and so cannot drag its Provoker, and the chunks loaded around it, across the world).

#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "ecs/entity.h"
#include "framework/context.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/world/components.h"
#include "game/world/entity_world.h"

namespace entity::player {

namespace on {
// Nothing raises it (the server network calls player_joined directly); handled by running player_joined.
struct PlayerJoined {};
struct PlayerLeft {
  ecs::Entity player;
};
struct PlayerSpawned {
  ecs::Entity player;
};
struct PlayerDespawned {
  ecs::Entity player;
};
}  // namespace on

namespace notify {
// A player's jump. The client raises it for its local player beside the jump it sends; nothing takes it yet.
struct JumpPlayer {
  ecs::Entity player;
};
struct ApplyPlayerUpdate {
  game::world::Transform transform;
  game::world::Velocity velocity;
  ecs::Entity player;
};
}  // namespace notify

inline constexpr const char* kLogTarget = "entity::player";
// Voxel (2, 240, 2) in fixed point.
inline constexpr glm::ivec3 kSpawnPosition{2 * 256, 240 * 256, 2 * 256};

// Spawns a player entity (Transform at the spawn point, Player, Velocity, PlayerReserved, Provoker), raises
// PlayerSpawned through `context` and logs the join. `world` is the caller's exclusive borrow.
ecs::Entity player_joined(const framework::ContextHandle& context, game::world::EntityWorld& world);

class PlayerManager {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<game::world::EntityWorld>, framework::Shared<chunk::TerrainManager>,
                              framework::Shared<timing::FrameTime>>;
  static constexpr auto handlers() {
    return framework::handlers(&PlayerManager::on_player_joined, &PlayerManager::on_player_left,
                               &PlayerManager::on_apply_player_update);
  }

  // How far a player may move in a second, in voxels: about four times the client's 64.8 voxels a second. The
  // allowance starts full and holds at most one second's worth.
  static constexpr std::uint32_t kDefaultMaxStepVoxels = 256;

  PlayerManager(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps) {}

  void on_player_joined(const on::PlayerJoined&);
  void on_player_left(const on::PlayerLeft& left);
  void on_apply_player_update(const notify::ApplyPlayerUpdate& update);

  void set_max_step_voxels(std::uint32_t voxels) { max_step_voxels_ = voxels; }
  std::uint32_t max_step_voxels() const { return max_step_voxels_; }

 private:
  struct Allowance {
    timing::Instant filled;
    double units = 0.0;  // position units the player may still move
  };
  // The player's allowance, filled up to now.
  Allowance& allowance_of(ecs::Entity player);

  framework::ContextHandle context_;
  Dependencies deps_;
  std::uint32_t max_step_voxels_ = kDefaultMaxStepVoxels;
  absl::flat_hash_map<ecs::Entity, Allowance> allowances_;
};

}  // namespace entity::player
