/*
 * Builds the resources of bind group 0 once, then keeps them current through two frame handlers.
 * Uploads take pages in the intersection buffer and return shared allocations tied to a release
 * queue, which free_released drains back into that buffer. Grid edits stay in a CPU copy until
 * prepare sends it to the texture. Replaced or resized buffers are noticed only in prepare, so
 * passes should fetch the bind group after it has run.
 */
#include "game/client/graphics/ray_marcher/ray_marcher.h"

#include "base/fatal.h"

namespace graphics::ray_marcher {

namespace {

constexpr std::uint32_t kIntersectionUsage = hal::gpu::kUsageStorage | hal::gpu::kUsageCopyDst | hal::gpu::kUsageCopySrc;
constexpr std::uint32_t kUniformUsage = hal::gpu::kUsageUniform | hal::gpu::kUsageCopyDst | hal::gpu::kUsageCopySrc;

}  // namespace

// The buffers and the layout call device(), which reads dependencies_, so dependencies_ must stay
// declared before them in the class.
RayMarcher::RayMarcher(framework::ContextHandle context, Dependencies dependencies)
    : context_(std::move(context)),
      dependencies_(dependencies),
      grid_(std::make_unique<Grid>()),
      object_buffer_(device(), kObjectBufferSize, kUniformUsage),
      march_grid_data_buffer_(device(), kMarchGridDataBufferSize, kUniformUsage),
      bind_group_layout_(device(), kBindGroupLayoutLabel,
                         {{hal::gpu::BindingKind::sampled_texture},
                          {hal::gpu::BindingKind::read_only_storage_buffer},
                          {hal::gpu::BindingKind::read_only_storage_buffer},
                          {hal::gpu::BindingKind::uniform_buffer},
                          {hal::gpu::BindingKind::uniform_buffer}}),
      releases_(std::make_shared<ReleaseQueue>()) {
  hal::gpu::Device& gpu = device();
  const hal::gpu::Queue& queue = dependencies_.get<hal::gpu::GpuDevice>()->queue();

  hal::gpu::TextureDescriptor descriptor;
  descriptor.label = kGridTextureLabel;
  descriptor.width = kGridLength;
  descriptor.height = kGridLength;
  // One cube per level along the depth: 16 * 3 = 48 slices.
  descriptor.depth = kGridTextureDepth;
  descriptor.three_dimensional = true;
  descriptor.format = VK_FORMAT_R32G32_UINT;
  descriptor.usage = hal::gpu::kTextureBinding | hal::gpu::kTextureCopyDst;
  grid_texture_ = gpu.create_texture(descriptor);
  grid_view_ = gpu.create_view(grid_texture_, VK_FORMAT_R32G32_UINT);

  create_intersection_buffer({});

  // Must come before the write: the masks start at byte 32,768, so a size of 40,960 leaves 8,192
  // bytes for them.
  march_grid_data_buffer_.grow(gpu, queue, kMarchGridDataSize);
  queue.write_buffer(march_grid_data_buffer_.buffer(), kMarchMasksOffset, std::as_bytes(std::span(march_masks())));

  // bind_group() dereferences an optional, so a group has to exist before the first prepare. The
  // replaced flag is still set here, so that prepare builds it once more.
  rebuild_bind_group();
}

hal::gpu::Device& RayMarcher::device() const { return dependencies_.get<hal::gpu::GpuDevice>()->device(); }

void RayMarcher::create_intersection_buffer(const IntersectionBufferBounds& bounds) {
  hal::gpu::Device& gpu = device();
  const hal::gpu::Queue& queue = dependencies_.get<hal::gpu::GpuDevice>()->queue();
  intersection_buffer_ =
      std::make_unique<hal::gpu::DynamicBuffer>(gpu, kIntersectionUsage, bounds.initial_cap, bounds.size_limit);
  // The empty node at word 0: its pages stay taken for life, so no region ever starts there.
  const std::array<std::byte, 8> empty_node{};
  // The handle goes neither into a member nor into releases_, so free_released never meets it.
  auto reserved = intersection_buffer_->allocate(gpu, queue, empty_node);
  BR_ASSERT(reserved.has_value() && reserved.value().offset == 0, "The empty node must take the first page.");
  // The current bind group was made from the previous buffer; this flag makes prepare build
  // another.
  intersection_buffer_replaced_ = true;
}

void RayMarcher::reset_intersection_buffer(const IntersectionBufferBounds& bounds) { create_intersection_buffer(bounds); }

void RayMarcher::rebuild_bind_group() {
  hal::gpu::BindGroupEntry grid;
  grid.view = grid_view_;
  // Entries match the layout by position, so both lists must change together. The intersection
  // buffer appears twice, for bindings 1 and 2.
  bind_group_.emplace(device(), kBindGroupLabel, bind_group_layout_,
                      std::vector<hal::gpu::BindGroupEntry>{grid,
                                                            {.buffer = intersection_buffer_->buffer().buffer()},
                                                            {.buffer = intersection_buffer_->buffer().buffer()},
                                                            {.buffer = object_buffer_.buffer()},
                                                            {.buffer = march_grid_data_buffer_.buffer()}});
}

void RayMarcher::free_released(const FrameUpdate&) {
  for (const hal::gpu::DynamicBufferHandle& handle : releases_->drain()) {
    // An offset means something only in the buffer that gave it, so a handle with another id stops
    // the program before it can free unrelated pages.
    if (handle.id != intersection_buffer_->id()) base::fatal(kForeignRelease);
    intersection_buffer_->free(handle);
  }
}

void RayMarcher::prepare(const FramePrepare&) {
  if (intersection_buffer_replaced_ || intersection_buffer_->buffer().resized() || object_buffer_.resized() ||
      march_grid_data_buffer_.resized()) {
    // Clearing all the marks first means one rebuild answers every change so far, and later frames
    // skip it until something changes again.
    intersection_buffer_replaced_ = false;
    intersection_buffer_->buffer().clear_resized();
    object_buffer_.clear_resized();
    march_grid_data_buffer_.clear_resized();
    rebuild_bind_group();
  }

  dependencies_.get<hal::gpu::GpuDevice>()->queue().write_texture(grid_texture_, 0, 0, std::as_bytes(std::span(*grid_)));
}

base::Result<SharedIntersectionAllocation, hal::gpu::BufferFull> RayMarcher::upload_intersection(
    std::span<const std::uint64_t> words) {
  hal::gpu::Device& gpu = device();
  const hal::gpu::Queue& queue = dependencies_.get<hal::gpu::GpuDevice>()->queue();
  // When the buffer is full, BR_TRY returns the error here, before an allocation object exists.
  // With 8 KiB pages, a region at byte 8,192 has its root at entry pointer 2,048 plus the root's
  // word index.
  const hal::gpu::DynamicBufferHandle handle = BR_TRY(intersection_buffer_->allocate(gpu, queue, std::as_bytes(words)));
  // The allocation is given releases_ so that its pages come back through free_released at a
  // FrameUpdate.
  return SharedIntersectionAllocation(std::make_shared<const IntersectionAllocation>(handle, releases_));
}

void RayMarcher::write_grid(const std::array<GridLevel, kGridLevels>& levels) { write_grid_entries(*grid_, levels); }

}  // namespace graphics::ray_marcher
