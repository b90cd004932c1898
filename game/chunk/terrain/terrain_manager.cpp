#include "game/chunk/terrain/terrain_manager.h"

#include <fmt/format.h>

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

template <class Shape>
kestrine::Object make_brush(const kestrine::Context& context, std::int32_t extent, const Shape& shape) {
  kestrine::Object brush = context.allocate<SdfImage3d<Shape>>(glm::ivec3(extent), "Sphere volume");
  kestrine::CommandBuffer buffer("Generate sphere volume");
  voxel::sdf::set_sdf(buffer, brush.view<SdfImage3d<Shape>>(), shape);
  // Never waited on: every later command reading the brush is ordered after this one.
  context.submit(std::move(buffer));
  return brush;
}

std::int64_t axis_distance(std::int64_t point, std::int64_t min, std::int64_t max_inclusive) {
  if (point < min) return min - point;
  if (point > max_inclusive) return point - max_inclusive;
  return 0;
}

}  // namespace

TerrainManager::TerrainManager(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  const auto data = deps_.get<hal::GpuDataContext>();
  const glm::vec3 destroy_centre(kDestroyRadius);
  destroy_brush_ = make_brush(data->context(), kDestroyExtent,
                              CarveShape{destroy_centre, voxel::sdf::shape::Sphere{kDestroyRadius}});
  const glm::vec3 place_centre(kPlaceRadius);
  place_brush_ = make_brush(
      data->context(), kPlaceExtent,
      PlaceShape{voxel::sdf::shape::Offset<voxel::sdf::shape::Sphere>{place_centre,
                                                                       voxel::sdf::shape::Sphere{kPlaceRadius}}});
}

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
    if (std::int64_t{corner[axis]} + extent > kHighest) return "its box leaves the coordinate range";
  }
  const Transform* transform = deps_.get<EntityWorld>()->world().get<Transform>(player);
  if (transform == nullptr) return "the player has no position";
  std::int64_t squared = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const std::int64_t at = transform->position[axis] >> 8;
    const std::int64_t d = axis_distance(at, corner[axis], std::int64_t{corner[axis]} + extent - 1);
    if (d > kReach) return "it is out of the player's reach";
    squared += d * d;
  }
  if (squared > kReach * kReach) return "it is out of the player's reach";

  const timing::Instant step = deps_.get<timing::FrameTime>()->instant;
  // Entries of players gone or idle are dropped once the table grows.
  if (budgets_.size() > 1024) absl::erase_if(budgets_, [&](const auto& entry) { return entry.second.step != step; });
  Budget& budget = budgets_[player];
  if (budget.step != step) budget = Budget{step, 0};
  if (budget.edits >= kEditsPerStep) return "the player made too many edits in this step";
  ++budget.edits;
  return nullptr;
}

template <class Stamp>
void TerrainManager::edit(ecs::Entity player, const glm::ivec3& corner, std::int32_t extent, const char* kind,
                          Stamp&& stamp) {
  auto materials = deps_.get_mut<world::material::MaterialTable>();
  kestrine::CommandBuffer buffer("Terrain destruction command buffer");
  if (const char* why = refusal(player, corner, extent)) {
    logging::debug(kLogTarget, "Refused the {} edit of player {} at ({}, {}, {}): {}.", kind, player, corner.x,
                   corner.y, corner.z, why);
  } else {
    const glm::ivec3 max = corner + extent;  // checked above: no overflow
    const glm::ivec3 first = corner >> kChunkShift;
    const glm::ivec3 last = (max - 1) >> kChunkShift;
    for (int x = first.x; x <= last.x; ++x) {
      for (int y = first.y; y <= last.y; ++y) {
        for (int z = first.z; z <= last.z; ++z) {
          const glm::ivec3 c(x, y, z);
          kestrine::Object tree;
          {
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
          stamp(buffer, tree.view<voxel::brick::BrickTree>(), origin, change, *materials);
          context_.raise(on::ChunkChanged{c});
          auto map = materials->chunk_map_mut();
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
  const float dt = static_cast<float>(delta.secs) + static_cast<float>(delta.nanos) / 1e9f;
  auto entities = deps_.get_mut<EntityWorld>();
  Transform* transform = entities->world_mut().get<Transform>(event.player);
  if (transform == nullptr) return;
  const float scale = dt * kVoxelsPerSecond;
  for (int axis = 0; axis < 3; ++axis) {
    transform->position[axis] = game::world::add_voxels(transform->position[axis], event.velocity[axis] * scale);
  }
}

}  // namespace chunk
