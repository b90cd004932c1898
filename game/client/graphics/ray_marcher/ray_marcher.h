#pragma once
// RayMarcher: the GPU data through which every marching shader finds the world, published as bind group 0:
//
//   binding 0  grid_texture                16 x 16 x 48 rg32uint, the three level-of-detail grids (grid.h)
//   binding 1  intersection_buffer_align2  the intersection buffer read two words at a time
//   binding 2  intersection_buffer         the same buffer, one word at a time
//   binding 3  object_buffer               1,024 object entries of 64 bytes (no objects: stays zero)
//   binding 4  march_grid_data_buffer      object index lists (zero) and, at byte 32,768, the march masks
//
// The intersection buffer holds the packed trees of all uploaded regions in 8 KiB pages; its first page holds the
// 8-byte empty node for life, so entry pointer 0 is empty space and no region starts at word 0. The Scene is the
// only writer (upload_intersection, write_grid). On FrameUpdate released allocations are freed; on FramePrepare
// the bind group is rebuilt if a buffer was replaced, and the whole grid is written to the texture.
//
// Passes take bind_group_layout() as set 0 of their pipelines and bind bind_group() there in every frame.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "framework/context.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/ray_marcher/grid.h"
#include "game/client/graphics/ray_marcher/intersection_allocation.h"
#include "game/hal/gpu/buffers.h"
#include "game/hal/gpu/dynamic_buffer.h"
#include "game/hal/gpu/gpu_device.h"
#include "game/hal/gpu/pipeline.h"

namespace graphics::ray_marcher {

inline constexpr const char* kForeignRelease = "Attempted to free handle that belonged to separate allocation.";
inline constexpr const char* kGridTextureLabel = "Ray marcher grid texture";
inline constexpr const char* kBindGroupLabel = "Ray marcher bind group";
inline constexpr const char* kBindGroupLayoutLabel = "Ray marcher bind group layout";

inline constexpr std::uint32_t MAX_OBJECTS = 1024;
inline constexpr std::uint64_t kObjectBufferSize = 65'536;
inline constexpr std::uint64_t kMarchGridDataBufferSize = 65'536;
inline constexpr std::uint64_t kMarchGridDataSize = 40'960;
inline constexpr std::uint64_t kMarchMasksOffset = 32'768;
inline constexpr std::uint32_t kGridTextureDepth = kGridLength * kGridLevels;
inline constexpr std::uint64_t kGridBytes = kGridTexels * sizeof(GridTexel);  // 98,304

// Intersection buffer bounds: the initial size is the largest power of two within the device's limits and
// `initial_cap`; growth stops at the device's limits or at `size_limit`, after which uploads are refused.
struct IntersectionBufferBounds {
  std::uint64_t initial_cap = hal::gpu::kDynamicBufferInitialCap;
  std::uint64_t size_limit = hal::gpu::kDynamicBufferMaxBytes;
};

class RayMarcher {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::gpu::GpuDevice>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&RayMarcher::free_released, &RayMarcher::prepare); }

  RayMarcher(framework::ContextHandle context, Dependencies dependencies);

  // FrameUpdate: frees the pages of every allocation released since.
  void free_released(const FrameUpdate&);
  // FramePrepare: a new bind group when a buffer was replaced; the whole grid to the texture, always.
  void prepare(const FramePrepare&);

  // Copies a region's word list (64-bit units) into fresh pages. The grid entry pointer of its root is
  // byte_offset() / 4 + the root's word index. Refused, with nothing taken, when the buffer would have to grow past
  // what it may bind.
  base::Result<SharedIntersectionAllocation, hal::gpu::BufferFull> upload_intersection(
      std::span<const std::uint64_t> words);
  // Rewrites every texel's entry pointer (grid.h); the texture sees it at the next FramePrepare.
  void write_grid(const std::array<GridLevel, kGridLevels>& levels);

  const hal::gpu::BindGroupLayout& bind_group_layout() const { return bind_group_layout_; }
  const hal::gpu::BindGroup& bind_group() const { return *bind_group_; }
  const Grid& grid() const { return *grid_; }
  const hal::gpu::Texture& grid_texture() const { return grid_texture_; }
  const hal::gpu::DynamicBuffer& intersection_buffer() const { return *intersection_buffer_; }
  const hal::gpu::GrowableBuffer& object_buffer() const { return object_buffer_; }
  const hal::gpu::GrowableBuffer& march_grid_data_buffer() const { return march_grid_data_buffer_; }

  // Starts again with an empty intersection buffer within other bounds (tests and tools; nothing may be uploaded
  // yet, and the bind group follows at the next FramePrepare).
  void reset_intersection_buffer(const IntersectionBufferBounds& bounds);

 private:
  hal::gpu::Device& device() const;
  void create_intersection_buffer(const IntersectionBufferBounds& bounds);
  void rebuild_bind_group();

  framework::ContextHandle context_;
  Dependencies dependencies_;
  std::unique_ptr<Grid> grid_;
  hal::gpu::GrowableBuffer object_buffer_;
  hal::gpu::GrowableBuffer march_grid_data_buffer_;
  hal::gpu::Texture grid_texture_;
  hal::gpu::TextureView grid_view_;
  hal::gpu::BindGroupLayout bind_group_layout_;
  std::optional<hal::gpu::BindGroup> bind_group_;
  std::unique_ptr<hal::gpu::DynamicBuffer> intersection_buffer_;
  bool intersection_buffer_replaced_ = false;
  std::shared_ptr<ReleaseQueue> releases_;
};

}  // namespace graphics::ray_marcher
