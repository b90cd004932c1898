#pragma once
// Scene: which chunks and level-of-detail regions the ray marcher sees. Three grids of 16 x 16 x 16 cells follow
// the camera (level 0: 256-voxel chunks, 1: 512-voxel regions, 2: 1024-voxel regions); a box of cells around the
// camera's cell, its radius chosen from the projection, the bias and the render distance, is asked of the visual
// region loader, and what it holds is uploaded into the intersection buffer and entered in the grid.
//
// On every FrameUpdate in which something changed (ChunkChanged, ChunkLoaded, VisualRegionsAdded,
// GraphicsSettingsChanged, a camera in another chunk), an upload is pending or one was refused:
//   - chunks named by ChunkChanged inside the level-0 box are mapped and re-uploaded at once: the wait runs ready
//     work on this thread, so an edit shows in the same frame;
//   - regions new to a cell are queued behind a "Fence" command over their IntersectionAs, which completes once
//     every earlier writer and derived update has run; the fence is polled, never waited for, and a cell given to
//     another region meanwhile takes nothing from it;
//   - the grid is rewritten with one window per level: the camera's cell, loaded chunks and non-empty uploads.
// An upload the intersection buffer refuses (full) leaves the cell's previous upload in place (a cell without one
// lets rays fall through to the coarser level there) and keeps the cell wanted: every later frame queues its region
// again until an upload goes in, warning once per cell rather than once per attempt.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/fatal.h"
#include "base/log.h"
#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/chunk/visual/visual_region_loader.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"
#include "game/client/graphics/ray_marcher/ray_marcher.h"
#include "game/client/graphics/scene/camera.h"
#include "game/client/graphics/scene/scene_grid.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/hal/settings/graphics_settings.h"

namespace graphics::scene {

inline constexpr char kUpdateChangedChunksLabel[] = "Update changed chunks";
inline constexpr char kWaitForGenerationLabel[] = "Wait for intersection AS generation";
inline constexpr char kFenceLabel[] = "Fence";
inline constexpr char kMapIntersectionAsesLabel[] = "Map intersection ASes";
inline constexpr const char* kFailedToGetChunkToUpdate = "Failed to get chunk to update.";

using ray_marcher::intersection_as::IntersectionAs;

// The Scene over any camera (render_width, render_height, inverse_projection, transform) and any ray marcher
// (upload_intersection, write_grid); `Scene` is the renderer's.
template <class CameraT, class Marcher>
class BasicScene {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<chunk::VisualRegionLoader>, framework::Shared<hal::GraphicsSettings>,
                              framework::Mutable<Marcher>, framework::Shared<hal::GpuDataContext>,
                              framework::Shared<chunk::ChunkMap>, framework::Shared<CameraT>>;
  static constexpr auto handlers() {
    return framework::handlers(
        &BasicScene::on_chunk_changed,
        framework::on<chunk::on::ChunkLoaded>([](BasicScene& self, const chunk::on::ChunkLoaded&) { self.mark_dirty(); }),
        framework::on<chunk::on::VisualRegionsAdded>(
            [](BasicScene& self, const chunk::on::VisualRegionsAdded&) { self.mark_dirty(); }),
        framework::on<hal::GraphicsSettingsChanged>(
            [](BasicScene& self, const hal::GraphicsSettingsChanged&) { self.mark_dirty(); }),
        &BasicScene::update);
  }

  BasicScene(framework::ContextHandle context, Dependencies dependencies)
      : context_(std::move(context)), dependencies_(dependencies) {
    for (std::uint32_t l = 0; l < kSceneLevels; ++l) {
      current_[l].resize(ray_marcher::kGridCellsPerLevel);
      previous_[l].resize(ray_marcher::kGridCellsPerLevel);
    }
  }

  // Each position once, in the order first announced; a set beside the list keeps a frame of many edits linear.
  void on_chunk_changed(const chunk::on::ChunkChanged& changed) {
    const glm::ivec3& p = changed.position;
    if (changed_set_.insert(chunk::BlockKey{p.x, p.y, p.z}).second) changed_.push_back(p);
    dirty_ = true;
  }
  void mark_dirty() { dirty_ = true; }

  void update(const FrameUpdate&);

  const std::array<SceneGrid, kSceneLevels>& grids() const { return current_; }
  const std::array<std::uint32_t, kSceneLevels>& radii() const { return radii_; }
  const glm::ivec3& camera_chunk() const { return camera_chunk_; }
  bool dirty() const { return dirty_; }
  std::size_t pending_generations() const { return generations_.size(); }

 private:
  struct QueuedUpload {
    kestrine::Object object;
    kestrine::View<IntersectionAs> view;
    glm::ivec3 index{0};  // 0-15 per axis
    std::uint32_t level = 0;
  };
  struct PendingGeneration {
    std::vector<QueuedUpload> uploads;
    kestrine::Submission fence;
  };

  static bool same_fence(const kestrine::Submission& a, const kestrine::Submission& b) {
    return a.id == b.id && a.context == b.context && a.buffer == b.buffer;
  }
  SceneCell& cell_at(std::uint32_t level, const glm::ivec3& index) { return current_[level][cell_index(index)]; }

  // Copies the mapped structure into the intersection buffer and makes it the cell's upload. A refused upload keeps
  // the cell's previous one drawn (a re-upload needs fresh pages: the old ones are freed only a frame after their
  // release) and marks the cell for another attempt next frame.
  void upload_into(SceneCell& cell, const IntersectionAs& as, const kestrine::Object& object) {
    cell.waiting = false;
    auto allocation = dependencies_.template get_mut<Marcher>()->upload_intersection(as.words);
    if (!allocation) {
      if (!cell.refused) {
        logging::warn("graphics::scene", "Region at {} {} {} left out: {}", cell.position.x, cell.position.y,
                        cell.position.z, hal::gpu::display(allocation.error()));
      }
      cell.refused = true;
      retry_ = true;
      return;
    }
    cell.refused = false;
    ray_marcher::SharedIntersectionAllocation shared = std::move(allocation).value();
    const std::uint32_t entry_pointer =
        as.root == ray_marcher::EMPTY_INTERSECTION_POINTER ? 0 : as.root + shared->byte_offset() / 4;
    cell.upload = SceneUpload{std::move(shared), entry_pointer, object};
  }

  void update_changed_chunks(const glm::ivec3& camera_chunk, std::uint32_t radius);
  void visit_level(std::uint32_t level, const glm::ivec3& camera_chunk, std::uint32_t radius,
                   std::vector<QueuedUpload>& queued);
  void poll_generations();
  world::IAxisAlignedBoundingBox window(std::uint32_t level, const glm::ivec3& camera_chunk) const;

  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::vector<glm::ivec3> changed_;
  absl::flat_hash_set<chunk::BlockKey> changed_set_;  // what changed_ holds
  std::vector<PendingGeneration> generations_;
  std::array<SceneGrid, kSceneLevels> current_;
  std::array<SceneGrid, kSceneLevels> previous_;
  std::array<std::uint32_t, kSceneLevels> radii_{1, 1, 1};
  glm::ivec3 camera_chunk_{0};
  bool dirty_ = true;
  bool retry_ = false;  // an upload was refused: the next update runs even if nothing changed
};

template <class CameraT, class Marcher>
void BasicScene<CameraT, Marcher>::update(const FrameUpdate&) {
  glm::ivec3 c;
  glm::mat4 inverse_projection;
  std::uint32_t width, height;
  {
    auto camera = dependencies_.template get<CameraT>();
    c = camera->transform().position >> 16;
    inverse_projection = camera->inverse_projection();
    width = camera->render_width();
    height = camera->render_height();
  }
  if (c != camera_chunk_) dirty_ = true;
  camera_chunk_ = c;
  if (!dirty_ && generations_.empty() && !retry_) return;
  retry_ = false;

  {
    auto settings = dependencies_.template get<hal::GraphicsSettings>();
    radii_ = level_of_detail_radii(inverse_projection, width, height, settings->get().lod_bias,
                                   settings->get().render_distance);
  }
  update_changed_chunks(c, radii_[0]);

  {
    auto loader = dependencies_.template get<chunk::VisualRegionLoader>();
    auto requests = loader->edit_requests();
    for (std::uint32_t l = 0; l < kSceneLevels; ++l) {
      (*requests)[l].wanted.clear();
      (*requests)[l].released = loader->loaded()[l];
    }
  }
  std::vector<QueuedUpload> queued;
  for (std::uint32_t l = 0; l < kSceneLevels; ++l) visit_level(l, c, radii_[l], queued);

  if (!queued.empty()) {
    const kestrine::Context& data = dependencies_.template get<hal::GpuDataContext>()->context();
    kestrine::CommandBuffer buffer(kWaitForGenerationLabel);
    std::vector<kestrine::ViewDescriptor<IntersectionAs>> descriptors;
    descriptors.reserve(queued.size());
    for (const QueuedUpload& upload : queued) descriptors.push_back(kestrine::ViewDescriptor<IntersectionAs>::read(upload.view));
    std::vector<kestrine::DescriptorArg> views(descriptors.begin(), descriptors.end());
    buffer.record(kFenceLabel, std::span<const kestrine::DescriptorArg>(views), [](kestrine::CommandContext) {});
    const kestrine::Submission fence = data.submit(std::move(buffer));
    for (const QueuedUpload& upload : queued) {
      SceneCell& cell = cell_at(upload.level, upload.index);
      cell.waiting = true;
      cell.fence = fence;
    }
    generations_.push_back({std::move(queued), fence});
  }
  poll_generations();

  std::array<std::vector<ray_marcher::GridSlot>, kSceneLevels> slots;
  std::array<ray_marcher::GridLevel, kSceneLevels> levels;
  for (std::uint32_t l = 0; l < kSceneLevels; ++l) {
    slots[l] = grid_slots(current_[l]);
    levels[l] = {window(l, c), slots[l]};
  }
  dependencies_.template get_mut<Marcher>()->write_grid(levels);
  dirty_ = false;
}

template <class CameraT, class Marcher>
void BasicScene<CameraT, Marcher>::update_changed_chunks(const glm::ivec3& c, std::uint32_t radius) {
  const kestrine::Context& data = dependencies_.template get<hal::GpuDataContext>()->context();
  std::vector<glm::ivec3> kept;
  std::vector<kestrine::Mapping<IntersectionAs>> mappings;
  std::vector<kestrine::Object> objects;
  {
    auto chunks = dependencies_.template get<chunk::ChunkMap>();
    const glm::ivec3 r(static_cast<std::int32_t>(radius));
    for (const glm::ivec3& p : changed_) {
      if (glm::all(glm::greaterThanEqual(p, c - r)) && glm::all(glm::lessThanEqual(p, c + r)) && chunks->contains(p)) {
        kept.push_back(p);
      }
    }
    changed_.clear();
    changed_set_.clear();
    if (kept.empty()) return;
    kestrine::CommandBuffer buffer(kUpdateChangedChunksLabel);
    for (const glm::ivec3& p : kept) {
      const chunk::LoadedChunk* loaded = chunks->find(p);
      if (loaded == nullptr) base::fatal(kFailedToGetChunkToUpdate);
      objects.push_back(loaded->tree);
      mappings.push_back(buffer.map_format(kestrine::ViewDescriptor<IntersectionAs>::read(
          loaded->tree.template view<IntersectionAs>())));
    }
    data.submit(std::move(buffer));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SceneCell& cell = cell_at(0, kept[i]);
    // After a jump of the camera the cell may still hold a region of the old box: that one must not stay drawn here.
    if (cell.position != kept[i] << 8) {
      cell = SceneCell{};
      cell.position = kept[i] << 8;
    }
    kestrine::Ref<IntersectionAs> as = data.wait_mapping(mappings[i]);
    upload_into(cell, *as, objects[i]);
  }
}

template <class CameraT, class Marcher>
void BasicScene<CameraT, Marcher>::visit_level(std::uint32_t l, const glm::ivec3& c, std::uint32_t radius,
                                               std::vector<QueuedUpload>& queued) {
  const std::int32_t s = 8 + static_cast<std::int32_t>(l);
  std::swap(current_[l], previous_[l]);
  const glm::ivec3 q = (c << 8) >> s;
  const std::int32_t r = static_cast<std::int32_t>(radius);
  auto loader = dependencies_.template get<chunk::VisualRegionLoader>();
  for (std::int32_t x = q.x - r - 1; x <= q.x + r + 1; ++x) {
    for (std::int32_t y = q.y - r - 1; y <= q.y + r + 1; ++y) {
      for (std::int32_t z = q.z - r - 1; z <= q.z + r + 1; ++z) {
        const glm::ivec3 p(x, y, z);
        const bool inside = glm::all(glm::greaterThanEqual(p, q - r)) && glm::all(glm::lessThanEqual(p, q + r));
        if (!inside) {
          // The ring: neither requested nor released.
          (*loader->edit_requests())[l].released.set_chunk(p, false);
          continue;
        }
        const std::uint32_t index = cell_index(p);
        // Each index is visited once inside the box, so the current grid's cell is still empty here.
        SceneCell& cell = current_[l][index];
        std::swap(cell, previous_[l][index]);
        const glm::ivec3 position = p << s;
        if (cell.position != position) {
          cell = SceneCell{};
          cell.position = position;
        }
        kestrine::Object region;
        {
          auto requests = loader->edit_requests();
          (*requests)[l].wanted.set_chunk(p, true);
          (*requests)[l].released.set_chunk(p, false);
          auto found = loader->regions().find(chunk::RegionKey::from_corner(position, static_cast<std::uint8_t>(s)));
          if (found != loader->regions().end()) region = found->second;
        }
        if (!cell.waiting && region && (!cell.upload || !(cell.upload->object == region) || cell.refused)) {
          queued.push_back({region, region.template view<IntersectionAs>(), p & 15, l});
        }
      }
    }
  }
  for (SceneCell& cell : previous_[l]) cell = SceneCell{};
}

template <class CameraT, class Marcher>
void BasicScene<CameraT, Marcher>::poll_generations() {
  const kestrine::Context& data = dependencies_.template get<hal::GpuDataContext>()->context();
  std::vector<PendingGeneration> remaining;
  for (PendingGeneration& generation : generations_) {
    if (!data.is_complete(generation.fence)) {
      remaining.push_back(std::move(generation));
      continue;
    }
    kestrine::CommandBuffer buffer(kMapIntersectionAsesLabel);
    std::vector<kestrine::Mapping<IntersectionAs>> mappings;
    for (const QueuedUpload& upload : generation.uploads) {
      mappings.push_back(buffer.map_format(kestrine::ViewDescriptor<IntersectionAs>::read(upload.view)));
    }
    data.submit(std::move(buffer));
    for (std::size_t i = 0; i < generation.uploads.size(); ++i) {
      const QueuedUpload& upload = generation.uploads[i];
      SceneCell& cell = cell_at(upload.level, upload.index);
      if (!cell.waiting || !same_fence(cell.fence, generation.fence)) continue;  // the cell has moved on
      kestrine::Ref<IntersectionAs> as = data.wait_mapping(mappings[i]);
      upload_into(cell, *as, upload.object);
    }
  }
  generations_ = std::move(remaining);
}

template <class CameraT, class Marcher>
world::IAxisAlignedBoundingBox BasicScene<CameraT, Marcher>::window(std::uint32_t l, const glm::ivec3& c) const {
  const std::int32_t s = 8 + static_cast<std::int32_t>(l);
  const glm::ivec3 corner = (c << 8) & glm::ivec3(static_cast<std::int32_t>(0xFFFF'FFFFu << s));
  world::IAxisAlignedBoundingBox box(corner, corner + glm::ivec3(1 << s));
  // Only cells of the box count: the others are cleared cells, whose corner (the origin) means nothing.
  const glm::ivec3 q = (c << 8) >> s;
  const glm::ivec3 r(static_cast<std::int32_t>(radii_[l]));
  const world::IAxisAlignedBoundingBox cells((q - r) << s, (q + r + 1) << s);
  auto chunks = dependencies_.template get<chunk::ChunkMap>();
  for (const SceneCell& cell : current_[l]) {
    if (!cells.contains(cell.position)) continue;
    const bool non_empty = cell.upload && cell.upload->entry_pointer != 0;
    const bool loaded = l == 0 && chunks->contains(cell.position >> 8);
    if (non_empty || loaded) box = unite(box, world::IAxisAlignedBoundingBox(cell.position, cell.position + glm::ivec3(1 << s)));
  }
  return box;
}

}  // namespace graphics::scene

namespace graphics::scene {

// The renderer's scene: the window's camera and the GPU ray marcher.
using Scene = BasicScene<Camera, ray_marcher::RayMarcher>;

}  // namespace graphics::scene
