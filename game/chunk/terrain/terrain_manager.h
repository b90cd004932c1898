#pragma once
// Terrain edits: every destroy or place edit stamps a brush (a small signed-distance image of a sphere) into each
// loaded chunk its box touches, as one "Copy brick reader" command per chunk, announces each touched chunk with
// ChunkChanged, marks it modified and acknowledges the edit to the editing player. The same system runs on both
// sides; on the server the edits come from remote players, so an edit that could not come from a sound client
// (a box leaving the coordinate range, out of the player's reach, more edits than a client makes in one tick, more
// chunks newly modified than the player's allowance) is acknowledged without touching anything. It also carries the two per-frame player handlers the input feeds.

#include <cstdint>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "ecs/entity.h"
#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/timing/frame_time.h"
#include "game/voxel/sdf/commands.h"
#include "game/world/entity_world.h"
#include "game/world/material/system/material_table.h"

namespace chunk {

namespace notify {
struct DestroyTerrainVolume {
  ecs::Entity player;
  glm::ivec3 corner;  // the brush box's minimum corner, in voxels
};
struct PlaceTerrainVolume {
  ecs::Entity player;
  glm::ivec3 corner;
  std::uint32_t material;  // a placeable material index
};
struct SetPlayerRotation {
  glm::quat rotation;
  ecs::Entity player;
};
// Moves the player by velocity (x, y, z; the fourth lane is ignored) times 64.8 voxels per second of FrameTime.
struct MovePlayer {
  glm::vec4 velocity;
  ecs::Entity player;
};
}  // namespace notify

namespace on {
// Once per edit event, also when it touched nothing or was refused.
struct TerrainEditAttempted {
  ecs::Entity player;
};
}  // namespace on

inline constexpr const char* kChunkVanished = "Terrain manager failed to reobtain chunk";

class TerrainManager {
 public:
  using Dependencies = framework::Dependencies<
      framework::Mutable<game::world::EntityWorld>, framework::Shared<timing::FrameTime>,
      framework::Mutable<world::material::MaterialTable>, framework::Shared<hal::GpuDataContext>>;
  static constexpr auto handlers() {
    return framework::handlers(&TerrainManager::on_destroy_volume, &TerrainManager::on_place_volume,
                               &TerrainManager::on_set_player_rotation, &TerrainManager::on_move_player);
  }

  static constexpr std::int32_t kDestroyExtent = 34;
  static constexpr float kDestroyRadius = 16.0f;
  static constexpr std::int32_t kPlaceExtent = 14;
  static constexpr float kPlaceRadius = 6.0f;
  // The client aims 80 voxels ahead; an edit box farther than this from the editing player is refused.
  static constexpr std::int64_t kReach = 512;
  // Edits one player may make per FrameTime instant (one frame or tick).
  static constexpr std::uint32_t kEditsPerStep = 4;
  static constexpr float kVoxelsPerSecond = 64.8f;

  TerrainManager(framework::ContextHandle context, Dependencies deps);

  void on_destroy_volume(const notify::DestroyTerrainVolume& edit);
  void on_place_volume(const notify::PlaceTerrainVolume& edit);
  void on_set_player_rotation(const notify::SetPlayerRotation& event);
  void on_move_player(const notify::MovePlayer& event);

  // On the server each player may newly modify at most this many chunks a minute (the allowance fills evenly over
  // the minute and holds at most a minute's worth): an edit that would modify more chunks not yet modified is
  // refused, and acknowledged as refused edits are, so one player cannot fill the world store all players share.
  // None (the default, and the client's) sets no limit.
  void set_new_chunks_per_minute(std::optional<std::uint32_t> chunks) { new_chunks_per_minute_ = chunks; }
  std::optional<std::uint32_t> new_chunks_per_minute() const { return new_chunks_per_minute_; }

  // While paused (the server's world store is full) every edit is refused, and acknowledged as refused edits are;
  // a warning says so at most once a minute.
  void set_edits_paused(bool paused) { edits_paused_ = paused; }
  bool edits_paused() const { return edits_paused_; }
  static constexpr timing::Duration kPausedWarningInterval = timing::Duration::from_secs(60);

  const kestrine::Object& destroy_brush() const { return destroy_brush_; }
  const kestrine::Object& place_brush() const { return place_brush_; }

 private:
  using TreeView = kestrine::View<voxel::brick::BrickTree>;
  struct Budget {
    timing::Instant step;
    std::uint32_t edits = 0;
  };
  struct NewChunkAllowance {
    timing::Instant filled;
    double chunks = 0.0;
  };

  // Records one command per loaded chunk the box from `corner` with edge `extent` touches, then submits and
  // acknowledges. `stamp` records the brush command for one chunk given its tree and its origin in brush space.
  template <class Stamp>
  void edit(ecs::Entity player, const glm::ivec3& corner, std::int32_t extent, const char* kind, Stamp&& stamp);
  // Null when the edit may go ahead, else why it is refused.
  const char* refusal(ecs::Entity player, const glm::ivec3& corner, std::int32_t extent);
  // Takes `fresh` newly modified chunks out of the player's allowance; false (and nothing taken) when it holds less.
  bool take_new_chunks(ecs::Entity player, std::uint32_t fresh);

  framework::ContextHandle context_;
  Dependencies deps_;
  kestrine::Object destroy_brush_;
  kestrine::Object place_brush_;
  absl::flat_hash_map<ecs::Entity, Budget> budgets_;
  bool edits_paused_ = false;
  std::optional<std::uint32_t> new_chunks_per_minute_;
  absl::flat_hash_map<ecs::Entity, NewChunkAllowance> new_chunk_allowances_;
  std::optional<timing::Instant> paused_warning_;
};

}  // namespace chunk
