#include "game/server/region_loader/chunk_streamer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "game/server/storage/records.h"
#include "tarnlock/lib.h"

namespace region_loader {

using voxel::compression_as::CompressionAs;

std::size_t store_batch_size(std::uint32_t chunks_per_tick, std::size_t backlog) {
  if (chunks_per_tick == 0) return 0;
  return std::min(backlog, std::max<std::size_t>(chunks_per_tick, backlog / 8));
}

void StoreBudget::count(std::chrono::steady_clock::time_point start,
                        const voxel::compression_as::CompressedBrickTree& tree) {
  time_spent_ += std::chrono::steady_clock::now() - start;
  for (const auto& cell : tree.inner().contents)
    if (const auto* sparse = std::get_if<voxel::compression_as::Sparse>(&cell)) bytes_spent_ += sparse->bytes().size();
  any_stored_ = true;
}

void ChunkStreamer::on_tick(const timing::Tick&) {
  auto streamed = stream_chunks();
  if (!streamed) context_.raise(storage::FatalServerError{velk::display(streamed.error())});
}

base::Result<void, velk::TarnlockError> ChunkStreamer::stream_chunks() {
  const std::uint32_t limit = deps_.get<server::ServerSettings>()->get().chunks_per_tick;
  unload_unprovoked();
  BR_TRY(store(limit));
  // What the store holds once this tick's batch is in, not its length: that grows in large steps ahead of use.
  const std::uint64_t held = deps_.get<storage::DatabaseHandle>()->in_use();
  const bool full = held > deps_.get<server::ServerSettings>()->get().max_store_bytes;
  const std::uint32_t new_chunks = deps_.get<server::ServerSettings>()->get().new_chunks_per_minute;
  bool same = false;
  {
    const auto terrain = deps_.get<chunk::TerrainManager>();
    same = terrain->edits_paused() == full && terrain->new_chunks_per_minute() == new_chunks;
  }
  if (!same) {
    auto terrain = deps_.get_mut<chunk::TerrainManager>();
    terrain->set_edits_paused(full);
    terrain->set_new_chunks_per_minute(new_chunks);
  }
  return load(limit);
}

void ChunkStreamer::unload_unprovoked() {
  const chunk::ChunkMaskMap unprovoked = std::exchange(deps_.get_mut<RegionProvoker>()->unprovoked_chunks, {});
  auto chunks = deps_.get_mut<chunk::ChunkMap>();
  unprovoked.for_each_cell([&](const glm::ivec3& position) {
    chunk::LoadedChunk unloaded = chunks->unload_chunk(position);
    if (unloaded.modified) unsaved_chunks_.push_back({std::move(unloaded.tree), true, position, nullptr});
  });
}

base::Result<void, velk::TarnlockError> ChunkStreamer::store(std::uint32_t limit) {
  auto write = tarnlock::Tarnlock::begin_write(deps_.get_mut<storage::DatabaseHandle>()->database);
  if (!write) return base::Err(std::move(write).error());
  StoreBudget budget(store_time_budget_, store_byte_budget_);
  const std::size_t batch = store_batch_size(limit, unsaved_chunks_.size());
  std::vector<bool> stored(unsaved_chunks_.size(), false);
  std::size_t stored_count = 0;
  for (std::size_t i = 0; i < unsaved_chunks_.size(); ++i) {
    StreamedChunk& waiting = unsaved_chunks_[i];
    if (waiting.reading == nullptr || !waiting.reading->ready()) continue;
    if (stored_count == batch || budget.spent()) continue;
    const auto start = std::chrono::steady_clock::now();
    const voxel::compression_as::CompressedBrickTree& tree = waiting.reading->tree();
    BR_TRY(write->insert<storage::SavedChunk>(storage::chunk_key(waiting.position), tree));
    budget.count(start, tree);
    stored[i] = true;
    ++stored_count;
  }
  BR_TRY(std::move(*write).commit());
  // Only what the store now holds leaves the list; the others keep their order (and their readings).
  if (stored_count != 0) {
    std::size_t i = 0;
    std::erase_if(unsaved_chunks_, [&](const StreamedChunk&) { return stored[i++]; });
  }
  // Nothing writes an unloaded chunk: once its reading is ready that holds all of it, at a fraction of the tree's
  // size. The trees go from the back, the longest still to wait, a few a tick: the context reclaims a tree at its next
  // submission, on this thread, and a whole backlog at once would hold that tick for tens of milliseconds.
  std::size_t let_go = 0;
  for (auto it = unsaved_chunks_.rbegin(); it != unsaved_chunks_.rend() && let_go < kTreesLetGoPerTick; ++it) {
    if (!it->chunk || it->reading == nullptr || !it->reading->ready()) continue;
    it->chunk = {};
    ++let_go;
  }

  // Every waiting chunk is read, not only the next batch: a reading costs a share of the compressed mirror the
  // workers keep anyway, and once it is ready the chunk waits as it instead of as its tree, however long the backlog.
  if (limit == 0) return {};
  const bool any = std::any_of(unsaved_chunks_.begin(), unsaved_chunks_.end(),
                               [](const StreamedChunk& waiting) { return waiting.reading == nullptr; });
  if (any) {
    kestrine::CommandBuffer buffer("Map unloading chunks command buffer");
    for (StreamedChunk& waiting : unsaved_chunks_) {
      if (waiting.reading == nullptr) waiting.reading = voxel::compression_as::snapshot_compressed(buffer, waiting.chunk);
    }
    deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
  }
  return {};
}

bool ChunkStreamer::readings_ready() const {
  return std::all_of(unsaved_chunks_.begin(), unsaved_chunks_.end(),
                     [](const StreamedChunk& c) { return c.reading == nullptr || c.reading->ready(); });
}

base::Result<void, velk::TarnlockError> ChunkStreamer::load(std::uint32_t limit) {
  absl::InlinedVector<StreamedChunk, 16> chunks_to_load;
  absl::InlinedVector<ProvokedChunk, 16> chunks_to_generate;
  {
    auto provoker = deps_.get<RegionProvoker>();
    auto gpu = deps_.get<hal::GpuDataContext>();
    auto read_handle = deps_.get<storage::DatabaseReadHandle>();
    const tarnlock::TarnlockRead read = tarnlock::Tarnlock::begin_read(read_handle->database);
    kestrine::CommandBuffer buffer("Decompress loading chunks command buffer");
    const std::size_t examined = std::min<std::size_t>(limit, provoker->provoked_chunks.size());
    for (std::size_t i = 0; i < examined; ++i) {
      const ProvokedChunk& entry = provoker->provoked_chunks[i];
      auto unsaved = std::find_if(unsaved_chunks_.begin(), unsaved_chunks_.end(),
                                  [&](const StreamedChunk& c) { return c.position == entry.position; });
      if (unsaved != unsaved_chunks_.end()) {
        StreamedChunk back = std::move(*unsaved);
        *unsaved = std::move(unsaved_chunks_.back());
        unsaved_chunks_.pop_back();
        if (!back.chunk) {
          // Kept as its reading only: modified still, until it is stored.
          back.chunk = gpu->allocate<voxel::brick::BrickTree>(glm::uvec3(256));
          voxel::compression_as::decompress_to_brick_tree(buffer, back.reading->tree(),
                                                          back.chunk.view<voxel::brick::BrickTree>());
        }
        back.reading = nullptr;
        chunks_to_load.push_back(std::move(back));
        continue;
      }
      auto stored = read.get<storage::SavedChunk>(storage::chunk_key(entry.position));
      if (!stored) {
        gpu->context().submit(std::move(buffer));
        return base::Err(std::move(stored).error());
      }
      if (!stored->has_value()) {
        chunks_to_generate.push_back(entry);
        continue;
      }
      kestrine::Object tree = gpu->allocate<voxel::brick::BrickTree>(glm::uvec3(256));
      voxel::compression_as::decompress_to_brick_tree(buffer, std::move(**stored),
                                                      tree.view<voxel::brick::BrickTree>());
      chunks_to_load.push_back({std::move(tree), false, entry.position, nullptr});
    }
    gpu->context().submit(std::move(buffer));
  }
  {
    auto chunks = deps_.get_mut<chunk::ChunkMap>();
    for (StreamedChunk& loaded : chunks_to_load) chunks->load_chunk(loaded.position, loaded.chunk, loaded.modified);
  }
  // The chunks to generate now replace those of the tick before: chunks no player provokes any more leave the
  // queue.
  absl::InlinedVector<generation_manager::WantedKey, 16> wanted;
  for (const ProvokedChunk& entry : chunks_to_generate)
    wanted.push_back({entry.distance, chunk::RegionKey::of_chunk(entry.position)});
  deps_.get_mut<generation_manager::GenerationQueue>()->want({kStreamerWants, 8}, wanted);
  return {};
}

void ChunkStreamer::on_regions_generated(const generation_manager::RegionsGenerated& generated) {
  auto chunks = deps_.get_mut<chunk::ChunkMap>();
  for (const generation_manager::GeneratedRegion& region : generated.regions) {
    if (region.key.lod != 8) continue;
    const glm::ivec3 position(region.key.x >> 8, region.key.y >> 8, region.key.z >> 8);
    if (chunks->contains(position)) continue;
    chunks->load_chunk(position, region.object, false);
  }
}

}  // namespace region_loader
