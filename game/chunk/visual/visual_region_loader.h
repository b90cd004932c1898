#pragma once
// The client's visual regions: the world around the player at three levels of detail (8: one chunk of 256 voxels
// per region, 9: 512 voxels, 10: 1024 voxels, each as a 256³ brick tree). The scene says per level which regions it
// wants and which it lets go of; on every FrameTick the loader releases the let-go regions, adopts wanted level-8
// regions straight from the loaded chunks (sharing the chunk's object, so terrain edits show in them), and asks the
// server for the rest, one request at a time, finest level first. Regions that arrive are decompressed on the
// worker pool; regions the server declares stale are dropped and asked for again while still wanted. Keys from the
// server are checked before they touch anything, regions nobody wants any more are not kept, and a region whose
// compressed form is refused stays held and empty (with one warning), so it is not asked for again in a loop.
//
// Everything but `requests` belongs to the client's main thread. The scene edits `requests` under the exclusive
// lock (edit_requests()); the loader reads it under the shared lock.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/chunk/chunk_mask_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/network/codec/messages.h"
#include "game/network/codec/region_key.h"
#include "game/timing/frame_time.h"
#include "game/voxel/compression_as/compression_as.h"
#include "kestrine/kestrine.h"

namespace chunk {

namespace on {
// Held regions were added; the scene rebuilds.
struct VisualRegionsAdded {};
// Held regions were dropped because the server declared them stale.
struct VisualRegionsDropped {};
}  // namespace on

inline constexpr const char* kRegionNotLoaded = "Region in loaded mask was not loaded.";
inline constexpr const char* kFailedToGetChunk = "Failed to get chunk.";
inline constexpr char kDecompressLabel[] = "Decompress visual regions command buffer";

// Levels 8, 9 and 10 by level index 0, 1, 2.
inline constexpr std::size_t kVisualLevels = 3;
inline constexpr std::uint8_t kFinestVisualLevel = 8;

// One level's requests, in region positions of that level.
struct LevelRequests {
  ChunkMaskMap wanted;    // to be held
  ChunkMaskMap released;  // to be let go of when held
};
using RegionRequests = std::array<LevelRequests, kVisualLevels>;

class VisualRegionLoader {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::GpuDataContext>, framework::Shared<ChunkMap>>;
  static constexpr auto handlers() {
    return framework::handlers(&VisualRegionLoader::on_frame_tick, &VisualRegionLoader::on_regions_dirty,
                               &VisualRegionLoader::on_regions_loaded);
  }
  using Regions = absl::flat_hash_map<RegionKey, kestrine::Object>;

  VisualRegionLoader(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps) {}

  void on_frame_tick(const timing::FrameTick&);
  void on_regions_dirty(const on::RegionsDirty& dirty);
  void on_regions_loaded(const on::RegionsLoaded& loaded);

  // The held region positions per level index; every one has its object in regions().
  const std::array<ChunkMaskMap, kVisualLevels>& loaded() const { return loaded_; }
  const Regions& regions() const { return regions_; }
  bool awaiting_regions() const { return awaiting_regions_; }

  // The scene's side of `requests`: an exclusive lock while the guard lives.
  class RequestsEdit {
   public:
    RegionRequests& operator*() const { return *requests_; }
    RegionRequests* operator->() const { return requests_; }

   private:
    friend class VisualRegionLoader;
    RequestsEdit(std::shared_mutex& mutex, RegionRequests& requests) : lock_(mutex), requests_(&requests) {}
    std::unique_lock<std::shared_mutex> lock_;
    RegionRequests* requests_;
  };
  RequestsEdit edit_requests() const { return RequestsEdit(requests_mutex_, requests_); }

 private:
  struct PendingDecompression {
    RegionKey key;
    std::shared_ptr<const voxel::compression_as::DecompressionOutcome> outcome;
  };

  void release();
  void adopt();
  void request();
  void report_decompressions();

  framework::ContextHandle context_;
  std::array<ChunkMaskMap, kVisualLevels> loaded_;
  Regions regions_;
  mutable std::shared_mutex requests_mutex_;
  mutable RegionRequests requests_;
  bool awaiting_regions_ = false;
  // Level-8 regions held as the server's copy: once their chunk is loaded they take the chunk's own object, so
  // terrain edits show in them.
  ChunkMaskMap server_copies_;
  // Decompressions whose outcome has not been looked at yet.
  std::vector<PendingDecompression> pending_;
  Dependencies deps_;
};

}  // namespace chunk
