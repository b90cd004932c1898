/*
 * Creates buffers, textures and views on a Vulkan device and reads their contents back to host
 * memory. Device is a thin front over a DeviceCore that it shares with its queues and resources.
 * Creation and read-back record clears and copies into the core's pending commands and put the
 * objects involved in pending_keep, so they outlive the recording. Read-backs and wait_idle push
 * that pending work out with an empty submit, then wait for its submission number. A failed
 * creation still returns a non-empty object, but with a null Vulkan handle inside, so the handle
 * is what tells success from failure.
 */
#include "game/hal/gpu/device.h"

#include <cstring>

#include "base/fatal.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/gpu/device_core.h"

namespace hal::gpu {

using detail::DeviceCore;

// ---- resources ----

namespace detail {

// Either handle may be null when creation stopped halfway, so each is tested on its own. The
// buffer goes before the memory it is bound to.
BufferObject::~BufferObject() {
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

TextureObject::~TextureObject() {
  if (image != VK_NULL_HANDLE) vkDestroyImage(core->device, image, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

// The view has no core of its own and reaches the device through its texture. Holding the texture
// also keeps the image alive until the view on it is destroyed.
ViewObject::~ViewObject() {
  if (view != VK_NULL_HANDLE) vkDestroyImageView(texture.object()->core->device, view, nullptr);
}

}  // namespace detail

// These accessors dereference the shared object without a test, so a default-constructed Buffer,
// Texture or TextureView must not reach them; the bool conversion tells. A true result does not
// promise a non-null Vulkan handle.
std::uint64_t Buffer::size() const { return object_->size; }
std::uint32_t Buffer::usage() const { return object_->usage; }
VkBuffer Buffer::vk_buffer() const { return object_->buffer; }
const TextureDescriptor& Texture::descriptor() const { return object_->descriptor; }
VkImage Texture::vk_image() const { return object_->image; }
VkImageView TextureView::vk_view() const { return object_->view; }
VkFormat TextureView::format() const { return object_->format; }
const Texture& TextureView::texture() const { return object_->texture; }

// Read-backs size their host buffer from this, so a format added here must have its exact byte
// count. D32 is the one depth format with a size; D16 and the combined depth-stencil formats give
// 0, which read_texture_level stops on.
std::uint32_t texel_size(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_UINT:
      return 1;
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_R16_UINT:
      return 2;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
      return 4;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
      return 8;
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
      return 16;
    default:
      return 0;
  }
}

bool is_depth_format(VkFormat format) {
  return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D24_UNORM_S8_UINT ||
         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

namespace {

// The transfer bits are set whatever the caller asks, so kUsageCopySrc and kUsageCopyDst change
// nothing here. create_buffer needs the destination bit for its zero fill and read_buffer needs
// the source bit for its copy.
VkBufferUsageFlags vk_buffer_usage(std::uint32_t usage) {
  VkBufferUsageFlags flags = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (usage & kUsageUniform) flags |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (usage & kUsageStorage) flags |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (usage & kUsageIndirect) flags |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  if (usage & kUsageVertex) flags |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (usage & kUsageIndex) flags |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  return flags;
}

// As with buffers, the transfer bits are unconditional: the clear in create_texture and the copy
// in read_texture_level depend on them. The render attachment flag turns into a depth or a colour
// attachment according to the format, since Vulkan keeps the two apart.
VkImageUsageFlags vk_image_usage(std::uint32_t usage, VkFormat format) {
  VkImageUsageFlags flags = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (usage & kTextureBinding) flags |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (usage & kTextureStorage) flags |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (usage & kTextureRenderAttachment)
    flags |= is_depth_format(format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  return flags;
}

VkImageAspectFlags aspect_of(VkFormat format) {
  return is_depth_format(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// A host-visible buffer to copy results into.
std::shared_ptr<detail::BufferObject> readback_buffer(DeviceCore& core, std::uint64_t size) {
  // Null is returned when the buffer or its memory cannot be had; whatever was made by then is
  // released by the object's destructor.
  auto object = std::make_shared<detail::BufferObject>();
  object->core = core.shared_from_this();
  object->size = size;
  auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!core.check(vkCreateBuffer(core.device, &info, nullptr, &object->buffer), "Creating a read-back buffer"))
    return nullptr;
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(core.device, object->buffer, &requirements);
  // Coherent memory lets finish_readback read the mapping without a call to invalidate the mapped
  // range first.
  const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  object->memory = core.allocate(requirements, host, host);
  if (object->memory == VK_NULL_HANDLE) return nullptr;
  core.check(vkBindBufferMemory(core.device, object->buffer, object->memory, 0), "Binding read-back memory");
  return object;
}

// Expects the copy into `target` to be recorded already and `target` to be in pending_keep. After
// a time-out the GPU may still write to the target, and that reference keeps it alive once the
// caller has dropped its own.
base::Result<std::vector<std::byte>, DeviceError> finish_readback(DeviceCore& core,
                                                                  const std::shared_ptr<detail::BufferObject>& target,
                                                                  std::chrono::milliseconds timeout) {
  // The empty submission carries no command buffers of its own; it sends the pending commands, the
  // copy among them, and makes core.submitted the number to wait for.
  core.submit({}, {}, {});
  if (!core.wait(core.submitted, timeout))
    return base::Err(DeviceError{DeviceError::Kind::lost, "The GPU did not finish the read-back in time."});
  void* mapped = nullptr;
  if (!core.check(vkMapMemory(core.device, target->memory, 0, VK_WHOLE_SIZE, 0, &mapped), "Mapping a read-back"))
    return base::Err(DeviceError{DeviceError::Kind::lost, "Could not map the read-back."});
  // The object's size decides how much is returned, and it can be smaller than the Vulkan buffer:
  // read_buffer pads small requests.
  std::vector<std::byte> bytes(target->size);
  std::memcpy(bytes.data(), mapped, bytes.size());
  vkUnmapMemory(core.device, target->memory);
  core.poll();
  return bytes;
}

}  // namespace

// ---- device ----

void transition(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                VkImageLayout to) {
  // Access masks name only writes on the source side, because earlier reads have nothing to make
  // visible. The stage masks still make later commands wait for those reads.
  auto barrier = vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  // Ignored families mean that no queue ownership is transferred; the image stays with the queue
  // family that has it.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // Every level and layer of the aspect changes layout together, so `from` must be the current
  // layout of the whole image and not just of one level.
  barrier.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  auto dependency = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(commands, &dependency);
}

std::shared_ptr<Device> Device::stand_in(const Limits& limits) {
  // The core receives limits and nothing else, so its Vulkan handles must not be used. Methods
  // that need a real device call require_gpu first to stop on such a core.
  auto core = std::make_shared<DeviceCore>();
  core->limits = limits;
  return std::make_shared<Device>(std::move(core));
}

Device::Device(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
// Buffers, textures and queues share the core and can keep it in memory longer than the Device, so
// shutdown is called here and does not wait for the last reference.
Device::~Device() { core_->shutdown(); }

const Limits& Device::limits() const { return core_->limits; }
Queue Device::queue() const { return Queue(core_); }
void Device::set_error_handler(std::function<void(const DeviceError&)> handler) {
  core_->error_handler = std::move(handler);
}
void Device::report(const DeviceError& error) const { core_->report(error); }
void Device::poll() { core_->poll(); }
VkDevice Device::vk_device() const { return core_->device; }
VkPhysicalDevice Device::vk_physical_device() const { return core_->physical; }
std::uint32_t Device::queue_family() const { return core_->family; }

bool Device::wait_idle(std::chrono::milliseconds timeout) {
  core_->require_gpu();
  // Clears and copies that are only recorded have no submission number yet. Submitting them first
  // makes the wait below cover them as well.
  core_->submit({}, {}, {});
  const bool done = core_->wait(core_->submitted, timeout);
  // The timeline says the command buffers are done, but not that presentation has let go of the semaphores it
  // waited on; only a queue wait covers those, and once the timeline is reached it returns at once.
  if (done) check(vkQueueWaitIdle(core_->queue), "Waiting for the queue");
  // Runs after a time-out too, so whatever did finish is let go even when the result is false.
  core_->poll();
  return done;
}

bool Device::supports_swapchain() const { return core_->swapchain; }
bool Device::supports_swapchain_view_formats() const { return core_->swapchain_mutable_format; }

std::uint64_t Device::last_submission() const { return core_->submitted; }

// Unlike wait_idle, this submits nothing itself: work that is still pending is not covered by a
// number taken from last_submission.
bool Device::wait_submission(std::uint64_t submission, std::chrono::milliseconds timeout) {
  core_->require_gpu();
  return core_->wait(submission, timeout);
}

bool Device::check(VkResult result, std::string_view what) { return core_->check(result, what); }

// On failure the returned Buffer keeps the requested size and usage but has a null vk_buffer.
Buffer Device::create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage) {
  DeviceCore& core = *core_;
  core.require_gpu();
  auto object = std::make_shared<detail::BufferObject>();
  object->core = core_;
  object->size = size;
  object->usage = usage;
  auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  // Vulkan refuses a buffer of zero bytes, so a request for 0 allocates 4, while size() still
  // answers 0.
  info.size = std::max<std::uint64_t>(size, 4);
  info.usage = vk_buffer_usage(usage);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!core.check(vkCreateBuffer(core.device, &info, nullptr, &object->buffer), "Creating a buffer")) {
    // Null marks the buffer as never created, which both the destructor and read_buffer test for.
    object->buffer = VK_NULL_HANDLE;
    return Buffer(std::move(object));
  }
  core.name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(object->buffer), std::string(label));
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(core.device, object->buffer, &requirements);
  object->memory = core.allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  if (object->memory == VK_NULL_HANDLE) {
    // Without memory the buffer is unusable, so it is destroyed at once. The handle must then be
    // cleared, or the destructor would destroy it a second time.
    vkDestroyBuffer(core.device, object->buffer, nullptr);
    object->buffer = VK_NULL_HANDLE;
    return Buffer(std::move(object));
  }
  core.check(vkBindBufferMemory(core.device, object->buffer, object->memory, 0), "Binding buffer memory");
  // New buffers read zero.
  vkCmdFillBuffer(core.record_pending(), object->buffer, 0, VK_WHOLE_SIZE, 0);
  // The fill is recorded but has not run. This reference keeps the buffer alive if the caller
  // drops its handle before the next submission.
  core.pending_keep.push_back(object);
  return Buffer(std::move(object));
}

Texture Device::create_texture(const TextureDescriptor& descriptor) {
  DeviceCore& core = *core_;
  core.require_gpu();
  auto object = std::make_shared<detail::TextureObject>();
  object->core = core_;
  object->descriptor = descriptor;

  // Stays empty unless other view formats are wanted. A unorm texture with one sRGB view format
  // lists two entries, its own format first, because views in that one must remain allowed.
  std::vector<VkFormat> formats;
  if (!descriptor.view_formats.empty()) {
    formats.push_back(descriptor.format);
    formats.insert(formats.end(), descriptor.view_formats.begin(), descriptor.view_formats.end());
  }
  auto format_list = vk_struct<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
  format_list.viewFormatCount = static_cast<std::uint32_t>(formats.size());
  // Points into `formats`, which therefore must not grow or go away before vkCreateImage has read
  // it.
  format_list.pViewFormats = formats.data();

  auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  info.pNext = formats.empty() ? nullptr : &format_list;
  // Vulkan allows a view in a different format only on an image created as mutable. Textures
  // without view formats skip the flag and the list.
  info.flags = formats.empty() ? 0 : VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  info.imageType = descriptor.three_dimensional ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  info.format = descriptor.format;
  // The descriptor's depth counts only for three-dimensional textures; a 2-D one gets 1 whatever
  // the field says.
  info.extent = {descriptor.width, descriptor.height, descriptor.three_dimensional ? descriptor.depth : 1};
  BR_ASSERT(descriptor.mip_levels >= 1 && descriptor.array_layers >= 1, "A texture has at least one level and layer.");
  // read_texture_level relies on this rule: it never scales the depth by the mip level.
  BR_ASSERT(!descriptor.three_dimensional || (descriptor.mip_levels == 1 && descriptor.array_layers == 1),
            "Three-dimensional textures have one level and one layer.");
  info.mipLevels = descriptor.mip_levels;
  info.arrayLayers = descriptor.array_layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = vk_image_usage(descriptor.usage, descriptor.format);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!core.check(vkCreateImage(core.device, &info, nullptr, &object->image), "Creating a texture")) {
    object->image = VK_NULL_HANDLE;
    return Texture(std::move(object));
  }
  core.name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(object->image), descriptor.label);
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(core.device, object->image, &requirements);
  object->memory = core.allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  if (object->memory == VK_NULL_HANDLE) {
    // Same order as for buffers: destroy, then clear the handle so that the destructor skips it.
    vkDestroyImage(core.device, object->image, nullptr);
    object->image = VK_NULL_HANDLE;
    return Texture(std::move(object));
  }
  core.check(vkBindImageMemory(core.device, object->image, object->memory, 0), "Binding texture memory");

  // Into the general layout for good, then zero: new textures read zero.
  VkCommandBuffer commands = core.record_pending();
  // Covers all levels and layers, so no part of the texture is left out of the layout change or
  // the clear.
  const VkImageSubresourceRange range{aspect_of(descriptor.format), 0, descriptor.mip_levels, 0,
                                      descriptor.array_layers};
  // Starting from the undefined layout discards the old content, which is fine for a new image.
  // The change must be recorded before the clear, which names the general layout.
  transition(commands, object->image, range.aspectMask, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
  // Vulkan has separate clear commands for depth and colour images, and neither accepts the other
  // kind.
  if (is_depth_format(descriptor.format)) {
    const VkClearDepthStencilValue zero{0.0f, 0};
    vkCmdClearDepthStencilImage(commands, object->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  } else {
    const VkClearColorValue zero{};
    vkCmdClearColorImage(commands, object->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  }
  // Holds the image until the recorded layout change and clear have run, even if the caller drops
  // the texture right away.
  core.pending_keep.push_back(object);
  return Texture(std::move(object));
}

TextureView Device::create_view(const Texture& texture, VkFormat format) {
  DeviceCore& core = *core_;
  core.require_gpu();
  auto object = std::make_shared<detail::ViewObject>();
  // Set before any early return, so texture() and format() answer even for a view whose handle is
  // null.
  object->texture = texture;
  object->format = format;
  // A texture whose creation failed gives a view with a null handle here, and no second error is
  // reported.
  if (texture.vk_image() == VK_NULL_HANDLE) return TextureView(std::move(object));
  const TextureDescriptor& descriptor = texture.descriptor();
  auto info = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  info.image = texture.vk_image();
  // A 2-D texture with 6 layers gets an array view, one with a single layer a plain 2-D view.
  // Shaders must declare the matching kind.
  info.viewType = descriptor.three_dimensional ? VK_IMAGE_VIEW_TYPE_3D
                  : descriptor.array_layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                                : VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.subresourceRange = {aspect_of(descriptor.format), 0, descriptor.mip_levels, 0, descriptor.array_layers};
  // A view in another format keeps only the usages that format supports (an sRGB view of a storage texture).
  auto view_usage = vk_struct<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
  // Without the extra structure a view takes on all usages of its image, and creation is invalid
  // if the view's format lacks one of them. The same format needs no such trimming.
  if (format != descriptor.format) {
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(core.physical, format, &properties);
    const VkFormatFeatureFlags features = properties.optimalTilingFeatures;
    // Starts from the image's own usages and only removes bits, since a view may not have a usage
    // its image lacks. For a sampled storage texture viewed as sRGB on a device without sRGB
    // storage, the storage bit goes and the sampled bit stays.
    VkImageUsageFlags usage = vk_image_usage(descriptor.usage, descriptor.format);
    if (!(features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
    if (!(features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) usage &= ~VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (!(features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) usage &= ~VK_IMAGE_USAGE_SAMPLED_BIT;
    view_usage.usage = usage;
    info.pNext = &view_usage;
  }
  if (!core.check(vkCreateImageView(core.device, &info, nullptr, &object->view), "Creating a texture view"))
    object->view = VK_NULL_HANDLE;
  return TextureView(std::move(object));
}

CommandEncoder Device::create_command_encoder(std::string label) { return CommandEncoder(core_, std::move(label)); }

base::Result<std::vector<std::byte>, DeviceError> Device::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                                                      std::uint64_t size,
                                                                      std::chrono::milliseconds timeout) {
  DeviceCore& core = *core_;
  core.require_gpu();
  BR_ASSERT(offset + size <= buffer.size(), "Read-back past the end of the buffer.");
  // The padding to 4 bytes is for Vulkan, which refuses empty buffers. Restoring target->size
  // below makes a request for 0 bytes return an empty vector.
  auto target = readback_buffer(core, std::max<std::uint64_t>(size, 4));
  // A source buffer that was never created is reported in the same way as a failed allocation of
  // the target.
  if (!target || buffer.vk_buffer() == VK_NULL_HANDLE)
    return base::Err(DeviceError{DeviceError::Kind::out_of_memory, "No memory for the read-back."});
  target->size = size;
  // A copy region of zero bytes is invalid in Vulkan, so none is recorded; the submission and the
  // wait still happen.
  if (size > 0) {
    const VkBufferCopy region{offset, 0, size};
    vkCmdCopyBuffer(core.record_pending(), buffer.vk_buffer(), target->buffer, 1, &region);
  }
  // Source and target both have to survive until the copy has run, whatever the caller does with
  // its handles.
  core.pending_keep.push_back(buffer.object());
  core.pending_keep.push_back(target);
  return finish_readback(core, target, timeout);
}

base::Result<std::vector<std::byte>, DeviceError> Device::read_texture(const Texture& texture,
                                                                       std::chrono::milliseconds timeout) {
  // Reads the first level of the first layer only; for a three-dimensional texture that is the
  // whole volume.
  return read_texture_level(texture, 0, 0, timeout);
}

base::Result<std::vector<std::byte>, DeviceError> Device::read_texture_level(const Texture& texture,
                                                                             std::uint32_t mip_level,
                                                                             std::uint32_t layer,
                                                                             std::chrono::milliseconds timeout) {
  DeviceCore& core = *core_;
  core.require_gpu();
  const TextureDescriptor& d = texture.descriptor();
  BR_ASSERT(mip_level < d.mip_levels && layer < d.array_layers, "Read-back of a level or layer the texture lacks.");
  const std::uint32_t texel = texel_size(d.format);
  BR_ASSERT(texel != 0, "Read-back of a texture format without a known texel size.");
  // Each level halves the size, rounding down but never below 1. A 256 by 4 texture at level 3 is
  // 32 by 1, since 4 >> 3 is 0; with 4-byte texels that makes 128 bytes.
  const std::uint32_t width = std::max(d.width >> mip_level, 1u);
  const std::uint32_t height = std::max(d.height >> mip_level, 1u);
  const std::uint32_t depth = d.three_dimensional ? d.depth : 1;
  // Widening the first factor keeps the whole product in 64 bits. At 16 bytes per texel, 16384 by
  // 16384 is exactly 2^32 bytes, which would wrap to 0 in 32 bits.
  const std::uint64_t size = std::uint64_t{texel} * width * height * depth;
  auto target = readback_buffer(core, size);
  if (!target || texture.vk_image() == VK_NULL_HANDLE)
    return base::Err(DeviceError{DeviceError::Kind::out_of_memory, "No memory for the read-back."});
  // Zeroed row length and image height tell Vulkan that the rows and slices are tightly packed,
  // which is what the size above assumes.
  VkBufferImageCopy region{};
  region.imageSubresource = {aspect_of(d.format), mip_level, layer, 1};
  region.imageExtent = {width, height, depth};
  // Copied out of the transfer layout, then back to the general one textures live in.
  VkCommandBuffer commands = core.record_pending();
  transition(commands, texture.vk_image(), aspect_of(d.format), VK_IMAGE_LAYOUT_GENERAL,
             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  vkCmdCopyImageToBuffer(commands, texture.vk_image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->buffer, 1,
                         &region);
  // Other commands name the general layout for this image, so leaving it in the transfer layout
  // would break the next one that uses it.
  transition(commands, texture.vk_image(), aspect_of(d.format), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
             VK_IMAGE_LAYOUT_GENERAL);
  core.pending_keep.push_back(texture.object());
  core.pending_keep.push_back(target);
  return finish_readback(core, target, timeout);
}

}  // namespace hal::gpu
