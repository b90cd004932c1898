/*
 * Applies sphere edits to loaded chunks by stamping brush images that the constructor generates
 * once. A destroy or place event goes to edit(), which asks refusal() and, when a limit is set,
 * take_new_chunks(); it then records one stamp per loaded chunk the brush's box meets and marks
 * those chunks modified. The stamps share one command buffer, submitted at the end. Rotation and
 * movement events take a shorter path and change the player's Transform directly.
 */
#include "game/chunk/terrain/terrain_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "game/chunk/chunk_map.h"
#include "game/world/components.h"
#include "game/world/material/placeable.h"
#include "game/world/transform.h"

namespace chunk {
namespace {

using game::world::EntityWorld;
using game::world::Transform;
using voxel::sdf::CarveShape;
using voxel::sdf::PlaceShape;
using voxel::sdf::SdfImage3d;

constexpr const char* kLogTarget = "chunk::terrain";
constexpr timing::Duration kMinute = timing::Duration::from_secs(60);

template <class Shape>
kestrine::Object make_brush(const kestrine::Context& context, std::int32_t extent, const Shape& shape) {
  kestrine::Object brush = context.allocate<SdfImage3d<Shape>>(glm::ivec3(extent), "Sphere volume");
  kestrine::CommandBuffer buffer("Generate sphere volume");
  voxel::sdf::set_sdf(buffer, brush.view<SdfImage3d<Shape>>(), shape);
  // Never waited on: every later command reading the brush is ordered after this one.
  context.submit(std::move(buffer));
  return brush;
}

// Distance to the nearest voxel of an inclusive range, 0 inside it: for 10 to 12, point 5 gives 5
// and point 14 gives 2.
std::int64_t axis_distance(std::int64_t point, std::int64_t min, std::int64_t max_inclusive) {
  if (point < min) return min - point;
  if (point > max_inclusive) return point - max_inclusive;
  return 0;
}

}  // namespace

TerrainManager::TerrainManager(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  const auto data = deps_.get<hal::GpuDataContext>();
  // Centred at its own radius, the sphere starts at 0 on each axis of the image, so image
  // coordinate 0 lies at the event's corner.
  const glm::vec3 destroy_centre(kDestroyRadius);
  destroy_brush_ = make_brush(data->context(), kDestroyExtent,
                              CarveShape{destroy_centre, voxel::sdf::shape::Sphere{kDestroyRadius}});
  const glm::vec3 place_centre(kPlaceRadius);
  place_brush_ = make_brush(
      data->context(), kPlaceExtent,
      PlaceShape{voxel::sdf::shape::Offset<voxel::sdf::shape::Sphere>{place_centre,
                                                                       voxel::sdf::shape::Sphere{kPlaceRadius}}});
}

// Returns the reason for refusing, or null after counting the edit against the player's step
// budget. Because of that count it must run once per edit, and the budget comes last so that an
// edit refused for another reason here costs nothing.
const char* TerrainManager::refusal(ecs::Entity player, const glm::ivec3& corner, std::int32_t extent) {
  if (edits_paused_) {
    const timing::Instant now = deps_.get<timing::FrameTime>()->instant;
    if (!paused_warning_ || now - *paused_warning_ >= kPausedWarningInterval) {
      paused_warning_ = now;
      logging::warn(kLogTarget, "Terrain edits are refused while the world store is full.");
    }
    return "the world store is full";
  }
  constexpr std::int64_t kHighest = std::numeric_limits<std::int32_t>::max();
  for (int axis = 0; axis < 3; ++axis) {
    // Computed in 64 bits, where the sum cannot overflow. A corner at 2147483647 is refused even
    // with extent 1.
    if (std::int64_t{corner[axis]} + extent > kHighest) return "its box leaves the coordinate range";
  }
  const Transform* transform = deps_.get<EntityWorld>()->world().get<Transform>(player);
  if (transform == nullptr) return "the player has no position";
  std::int64_t squared = 0;
  for (int axis = 0; axis < 3; ++axis) {
    // The shift turns 1/256 voxels into voxels and rounds down: -1 becomes voxel -1, not 0.
    const std::int64_t at = transform->position[axis] >> 8;
    const std::int64_t d = axis_distance(at, corner[axis], std::int64_t{corner[axis]} + extent - 1);
    if (d > kReach) return "it is out of the player's reach";
    squared += d * d;
  }
  // Compares squares to avoid a root: distances 3, 4 and 0 give 25, which a reach of 5 would just
  // allow.
  if (squared > kReach * kReach) return "it is out of the player's reach";

  const timing::Instant step = deps_.get<timing::FrameTime>()->instant;
  // Entries of players gone or idle are dropped once the table grows.
  if (budgets_.size() > 1024) absl::erase_if(budgets_, [&](const auto& entry) { return entry.second.step != step; });
  Budget& budget = budgets_[player];
  // A count left from another step is discarded, so unused edits do not carry over.
  if (budget.step != step) budget = Budget{step, 0};
  if (budget.edits >= kEditsPerStep) return "the player made too many edits in this step";
  ++budget.edits;
  return nullptr;
}

// Refused or not, an edit submits its command buffer and raises TerrainEditAttempted; a refused
// one submits it without stamps. The stamp is called during the loop and not kept, so it may
// capture the caller's locals by reference.
template <class Stamp>
void TerrainManager::edit(ecs::Entity player, const glm::ivec3& corner, std::int32_t extent, const char* kind,
                          Stamp&& stamp) {
  auto materials = deps_.get_mut<world::material::MaterialTable>();
  kestrine::CommandBuffer buffer("Terrain destruction command buffer");
  const char* why = refusal(player, corner, extent);
  // First and last chunk the box meets, both included: corner 250 with extent 34 ends at voxel
  // 283, so chunks 0 and 1.
  const glm::ivec3 first = corner >> kChunkShift;
  // Wraps for a box past the coordinate range, which is refused above and never walked.
  const glm::ivec3 last(static_cast<std::int32_t>((std::int64_t{corner.x} + extent - 1) >> kChunkShift),
                        static_cast<std::int32_t>((std::int64_t{corner.y} + extent - 1) >> kChunkShift),
                        static_cast<std::int32_t>((std::int64_t{corner.z} + extent - 1) >> kChunkShift));
  // Asked only for edits that passed refusal(), so those it refused use up no allowance. No limit
  // applies while the optional is empty.
  if (why == nullptr && new_chunks_per_minute_) {
    std::uint32_t fresh = 0;
    const auto map = materials->chunk_map();
    for (int x = first.x; x <= last.x; ++x)
      for (int y = first.y; y <= last.y; ++y)
        for (int z = first.z; z <= last.z; ++z) {
          const LoadedChunk* chunk = map->find(glm::ivec3(x, y, z));
          fresh += chunk != nullptr && !chunk->modified ? 1 : 0;
        }
    if (!take_new_chunks(player, fresh)) why = "the player modified too many new chunks in the last minute";
  }
  if (why != nullptr) {
    logging::debug(kLogTarget, "Refused the {} edit of player {} at ({}, {}, {}): {}.", kind, player, corner.x,
                   corner.y, corner.z, why);
  } else {
    for (int x = first.x; x <= last.x; ++x) {
      for (int y = first.y; y <= last.y; ++y) {
        for (int z = first.z; z <= last.z; ++z) {
          const glm::ivec3 c(x, y, z);
          kestrine::Object tree;
          {
            // The handle is copied out in this scope so that the shared access ends before
            // chunk_map_mut() is called below.
            const auto map = materials->chunk_map();
            const LoadedChunk* chunk = map->find(c);
            if (chunk == nullptr) continue;  // the edit does not reach chunks that are not loaded
            tree = chunk->tree;
          }
          // The chunk's origin in the brush image's coordinates.
          const glm::ivec3 origin(static_cast<std::int32_t>(std::int64_t{x} * kChunkSize - corner.x),
                                  static_cast<std::int32_t>(std::int64_t{y} * kChunkSize - corner.y),
                                  static_cast<std::int32_t>(std::int64_t{z} * kChunkSize - corner.z));
          // Only the brush's box within the chunk changes: derived formats refresh just the cells it meets (the
          // server recompresses one to eight of a chunk's 64 cells instead of all of them).
          const world::IAxisAlignedBoundingBox change(glm::max(-origin, glm::ivec3(0)),
                                                      glm::min(-origin + extent, glm::ivec3(kChunkSize)));
          // With corner 250 and extent 34, chunk 0 has origin -250 and changes from 250 to 256;
          // chunk 1 has origin 6 and changes from 0 to 28. Together that is 6 + 28 = 34 voxels.
          stamp(buffer, tree.view<voxel::brick::BrickTree>(), origin, change, *materials);
          context_.raise(on::ChunkChanged{c});
          auto map = materials->chunk_map_mut();
          // Looked up again, since the earlier pointer belonged to the access that has ended. A
          // missing entry is fatal.
          LoadedChunk* chunk = map->find(c);
          if (chunk == nullptr) base::fatal(kChunkVanished);
          chunk->modified = true;
        }
      }
    }
  }
  materials->data_context()->context().submit(std::move(buffer));
  context_.raise(on::TerrainEditAttempted{player});
}

// An allowance that refills steadily up to one minute's worth, where a new player starts full.
// With a limit of 8 and 2 chunks left, 30 seconds add 4 to make 6; an edit of 4 new chunks then
// leaves 2. A refused edit takes nothing.
bool TerrainManager::take_new_chunks(ecs::Entity player, std::uint32_t fresh) {
  if (fresh == 0) return true;
  const timing::Instant now = deps_.get<timing::FrameTime>()->instant;
  const double per_minute = static_cast<double>(*new_chunks_per_minute_);
  // Entries of players gone or idle long enough to be full again are dropped once the table grows.
  if (new_chunk_allowances_.size() > 1024) {
    absl::erase_if(new_chunk_allowances_,
                   [&](const auto& entry) { return now.saturating_since(entry.second.filled) > kMinute; });
  }
  auto [at, inserted] = new_chunk_allowances_.try_emplace(player, NewChunkAllowance{now, per_minute});
  NewChunkAllowance& allowance = at->second;
  if (!inserted) {
    const double minutes = now.saturating_since(allowance.filled).as_secs_f64() / 60.0;
    allowance.chunks = std::min(per_minute, allowance.chunks + minutes * per_minute);
    // Moved forward even when the edit is then refused, or the same time would be credited twice.
    allowance.filled = now;
  }
  if (allowance.chunks < fresh) return false;
  allowance.chunks -= fresh;
  return true;
}

void TerrainManager::on_destroy_volume(const notify::DestroyTerrainVolume& event) {
  const auto brush = destroy_brush_.view<SdfImage3d<CarveShape>>();
  edit(event.player, event.corner, kDestroyExtent, "destroy",
       [&](kestrine::CommandBuffer& buffer, const TreeView& tree, const glm::ivec3& origin,
           const world::IAxisAlignedBoundingBox& change, const world::material::MaterialTable& materials) {
         voxel::sdf::copy_brick_reader(buffer, brush, tree, origin, materials.textures(), change);
       });
}

void TerrainManager::on_place_volume(const notify::PlaceTerrainVolume& event) {
  const auto brush = place_brush_.view<SdfImage3d<PlaceShape>>();
  const world::material::PlacedMaterial placed = world::material::placed_material(event.material);
  const voxel::sdf::SdfFillMaterial fill{placed.colour, placed.word, 0u, placed.substance};
  edit(event.player, event.corner, kPlaceExtent, "place",
       [&](kestrine::CommandBuffer& buffer, const TreeView& tree, const glm::ivec3& origin,
           const world::IAxisAlignedBoundingBox& change, const world::material::MaterialTable&) {
         voxel::sdf::copy_brick_reader(buffer, brush, tree, origin, fill, 0u, change);
       });
}

void TerrainManager::on_set_player_rotation(const notify::SetPlayerRotation& event) {
  auto entities = deps_.get_mut<EntityWorld>();
  if (Transform* transform = entities->world_mut().get<Transform>(event.player)) {
    transform->rotation = event.rotation;
  }
}

void TerrainManager::on_move_player(const notify::MovePlayer& event) {
  const timing::Duration delta = deps_.get<timing::FrameTime>()->delta;
  // Seconds as a float: 0 s and 25000000 ns give 0.025.
  const float dt = static_cast<float>(delta.secs) + static_cast<float>(delta.nanos) / 1e9f;
  auto entities = deps_.get_mut<EntityWorld>();
  Transform* transform = entities->world_mut().get<Transform>(event.player);
  if (transform == nullptr) return;
  const float scale = dt * kVoxelsPerSecond;
  for (int axis = 0; axis < 3; ++axis) {
    // Velocity is a multiple of kVoxelsPerSecond: a component of 2 over 0.025 s adds 0.05 *
    // kVoxelsPerSecond voxels to the position.
    transform->position[axis] = game::world::add_voxels(transform->position[axis], event.velocity[axis] * scale);
  }
}

}  // namespace chunk
