// The queue's staged writes and submissions, and command recording.

#include <algorithm>
#include <cstring>

#include "base/fatal.h"
#include "game/hal/gpu/device.h"
#include "game/hal/gpu/device_core.h"
#include "game/hal/gpu/vk_struct.h"

namespace hal::gpu {

using detail::DeviceCore;

// ---- queue ----

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) const {
  // Returns ahead of the bounds assertion in stage_write, so an empty write is accepted at
  // whatever offset.
  if (bytes.empty()) return;
  std::span<std::byte> area = stage_write(buffer, offset, bytes.size());
  if (area.empty()) return;  // the device is lost; the error handler has it
  std::memcpy(area.data(), bytes.data(), bytes.size());
}

// Records the copy first and returns the staging memory for the caller to fill. That works because
// the GPU reads the memory only once the pending commands are submitted, so the caller must finish
// writing before then. An empty span means that no copy was recorded.
std::span<std::byte> Queue::stage_write(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) const {
  DeviceCore& core = *core_;
  BR_ASSERT(offset + size <= buffer.size(), "Queue write past the end of the buffer.");
  if (size == 0 || buffer.vk_buffer() == VK_NULL_HANDLE) return {};
  std::shared_ptr<detail::StagingChunk> chunk;
  std::uint64_t staged_offset = 0;
  std::span<std::byte> area = core.stage(size, chunk, staged_offset);
  if (area.empty()) return {};
  const VkBufferCopy region{staged_offset, offset, size};
  vkCmdCopyBuffer(core.record_pending(), chunk->buffer, buffer.vk_buffer(), 1, &region);
  if (core.pending_keep.empty() || core.pending_keep.back() != chunk) core.pending_keep.push_back(chunk);
  // The recorded copy holds only raw handles, so shared owners of the staging chunk and the
  // destination go on the pending list.
  core.pending_keep.push_back(buffer.object());
  return area;
}

void Queue::write_texture(const Texture& texture, std::uint32_t mip_level, std::uint32_t layer,
                          std::span<const std::byte> texels) const {
  DeviceCore& core = *core_;
  const TextureDescriptor& d = texture.descriptor();
  BR_ASSERT(mip_level < d.mip_levels && layer < d.array_layers, "Texture write to a level or layer the texture lacks.");
  // Each level halves the size, rounding down but never below 1: a width of 5 gives 2 at level 1,
  // 1 at level 2, and at level 3 the shift gives 0, which is raised to 1.
  const std::uint32_t width = std::max(d.width >> mip_level, 1u);
  const std::uint32_t height = std::max(d.height >> mip_level, 1u);
  const std::uint32_t depth = d.three_dimensional ? d.depth : 1;
  BR_ASSERT(texels.size() == std::uint64_t{texel_size(d.format)} * width * height * depth && !texels.empty(),
            "Texture write of the wrong size.");
  if (texture.vk_image() == VK_NULL_HANDLE) return;
  std::shared_ptr<detail::StagingChunk> chunk;
  std::uint64_t staged_offset = 0;
  std::span<std::byte> area = core.stage(texels.size(), chunk, staged_offset);
  if (area.empty()) return;  // the device is lost; the error handler has it
  std::memcpy(area.data(), texels.data(), texels.size());
  // The row length and image height stay zero, which tells Vulkan that the texels are tightly
  // packed. This matches the exact size asserted above: 4 by 4 texels of 4 bytes must be 64 bytes,
  // with no row padding.
  VkBufferImageCopy region{};
  region.bufferOffset = staged_offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip_level, layer, 1};
  region.imageExtent = {width, height, depth};
  // Copied in the transfer layout, then back to the general one textures live in.
  VkCommandBuffer commands = core.record_pending();
  // Names the general layout as the old one rather than an undefined one, which would allow the
  // driver to discard texels already in the image.
  transition(commands, texture.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyBufferToImage(commands, chunk->buffer, texture.vk_image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  transition(commands, texture.vk_image(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_IMAGE_LAYOUT_GENERAL);
  if (core.pending_keep.empty() || core.pending_keep.back() != chunk) core.pending_keep.push_back(chunk);
  core.pending_keep.push_back(texture.object());
}

void Queue::submit(std::vector<CommandBuffer> buffers, const SubmitSync& sync) const {
  std::vector<VkCommandBuffer> handles;
  std::vector<std::shared_ptr<const void>> keep;
  for (CommandBuffer& buffer : buffers) {
    if (buffer.buffer_ == VK_NULL_HANDLE) continue;  // empty or moved from: nothing to run
    // Taking the handle leaves null behind, so the destructors of `buffers` at the end of this
    // call don't free command buffers that were just submitted. Their kept resources move along
    // with them, and the order of the buffers is preserved.
    handles.push_back(std::exchange(buffer.buffer_, VK_NULL_HANDLE));
    keep.insert(keep.end(), std::make_move_iterator(buffer.keep_.begin()),
                std::make_move_iterator(buffer.keep_.end()));
  }
  // Called even when no handle was collected, so `sync` still reaches the core.
  core_->submit(std::move(handles), std::move(keep), sync);
}

VkQueue Queue::vk_queue() const { return core_->queue; }

// ---- command buffers ----

CommandBuffer& CommandBuffer::operator=(CommandBuffer&& other) noexcept {
  if (this != &other) {
    // Takes over the current contents so that its destructor frees a command buffer that was never
    // submitted; overwriting buffer_ directly would leak it. The check above stops a self-move
    // from emptying the object this way.
    CommandBuffer dropped(std::move(*this));
    core_ = std::move(other.core_);
    buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
    keep_ = std::move(other.keep_);
  }
  return *this;
}

CommandBuffer::~CommandBuffer() {
  // Only a buffer that was never submitted still has its handle here, since Queue::submit takes
  // it.
  if (buffer_ != VK_NULL_HANDLE) core_->free_command_buffers({&buffer_, 1});
}

// ---- encoder ----

CommandEncoder::CommandEncoder(std::shared_ptr<DeviceCore> core, std::string label) : core_(std::move(core)) {
  buffer_ = core_->begin_command_buffer();
  core_->name(VK_OBJECT_TYPE_COMMAND_BUFFER, reinterpret_cast<std::uint64_t>(buffer_), label);
}

CommandEncoder::~CommandEncoder() {
  // True only when the encoder is dropped without finish(), which nulls the handle. Recording is
  // ended before the buffer is given back.
  if (buffer_ != VK_NULL_HANDLE) {
    vkEndCommandBuffer(buffer_);
    core_->free_command_buffers({&buffer_, 1});
  }
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                                           const Buffer& destination, std::uint64_t destination_offset,
                                           std::uint64_t size) {
  BR_ASSERT(source_offset + size <= source.size() && destination_offset + size <= destination.size(),
            "Buffer copy past the end of a buffer.");
  keep(source.object());
  keep(destination.object());
  // Vulkan doesn't allow a copy region of size zero, so an empty copy is dropped here.
  if (size == 0 || source.vk_buffer() == VK_NULL_HANDLE || destination.vk_buffer() == VK_NULL_HANDLE) return;
  const VkBufferCopy region{source_offset, destination_offset, size};
  vkCmdCopyBuffer(buffer_, source.vk_buffer(), destination.vk_buffer(), 1, &region);
}

void CommandEncoder::barrier() { detail::full_barrier(buffer_); }

void CommandEncoder::begin_compute_pass(const std::string& label) {
  // A pass is only a debug label and an observer notice: it records no barrier and opens no Vulkan
  // pass. Each begin needs a matching end_compute_pass(), or the label regions no longer nest. The
  // label function is looked up only if object naming is available, and may still be null.
  if (core_->set_object_name != nullptr) {
    const auto begin = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(core_->instance, "vkCmdBeginDebugUtilsLabelEXT"));
    if (begin != nullptr) {
      auto info = vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
      info.pLabelName = label.c_str();
      begin(buffer_, &info);
    }
  }
  if (observer_) observer_->begin_pass(label, VK_NULL_HANDLE);
}

void CommandEncoder::end_compute_pass() {
  if (core_->set_object_name != nullptr) {
    const auto end = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(core_->instance, "vkCmdEndDebugUtilsLabelEXT"));
    if (end != nullptr) end(buffer_);
  }
  if (observer_) observer_->end_pass();
}

CommandBuffer CommandEncoder::finish() {
  // A pipeline barrier also covers commands later in submission order, so ending with one orders
  // this buffer's work before that of buffers submitted after it.
  detail::full_barrier(buffer_);
  core_->check(vkEndCommandBuffer(buffer_), "Ending a command buffer");
  CommandBuffer result;
  result.core_ = core_;
  // Ownership passes to the result, together with the kept resources. The encoder is left with a
  // null handle, so its destructor does nothing and it must not record again.
  result.buffer_ = std::exchange(buffer_, VK_NULL_HANDLE);
  result.keep_ = std::move(keep_);
  return result;
}

}  // namespace hal::gpu
