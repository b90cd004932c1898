/*
 * Moves all GPU work through one queue in a fixed order. Staged writes gather in the pending
 * command buffer, with their bytes in chunks handed out by stage; submit ends that buffer, puts it
 * ahead of the caller's buffers and signals the next timeline value. The submission then sits in
 * in_flight with the references it needs until poll sees the timeline reach its value. Dropping
 * those references is also what lets stage write into a spent chunk again. Results of Vulkan calls
 * go through check, which separates reported errors from fatal ones.
 */
#include "game/hal/gpu/device_core.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fatal.h"
#include "game/hal/gpu/vk_struct.h"

namespace hal::gpu::detail {
namespace {

// Staged writes share chunks of this size; a larger write gets a chunk of its own.
constexpr std::uint64_t kStagingChunkSize = 4u << 20;
// Vulkan wants buffer offsets in image copies to be multiples of the texel size, so steps of 16
// suit texels of 1, 2, 4, 8 or 16 bytes.
constexpr std::uint64_t kStagingAlignment = 16;
constexpr std::size_t kSpareStagingChunks = 4;

}  // namespace

void full_barrier(VkCommandBuffer buffer) {
  auto memory = vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
  memory.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  // Only writes need to be made available; a write that follows a read needs no more than the
  // execution order given by the stage masks.
  memory.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  memory.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  memory.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  auto dependency = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &memory;
  vkCmdPipelineBarrier2(buffer, &dependency);
}

// Either handle can be null when stage gives up halfway. The buffer goes before the memory bound
// to it, and freeing the memory also ends its mapping.
StagingChunk::~StagingChunk() {
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(device, memory, nullptr);
}

// Writes still in the pending buffer are dropped, not submitted. A second call finds nothing left
// to free, so the destructor can repeat it.
void DeviceCore::shutdown() {
  if (device == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device);
  for (InFlight& flight : in_flight) free_command_buffers(flight.buffers);
  // Kept objects may hold a shared_ptr to this core, a cycle that would keep its count above zero
  // until the entries go.
  in_flight.clear();
  if (pending != VK_NULL_HANDLE) {
    vkEndCommandBuffer(pending);
    free_command_buffers({&pending, 1});
    pending = VK_NULL_HANDLE;
  }
  pending_keep.clear();
  staging.reset();
  spare_staging.clear();
}

// Children go before their parent: chunks and command buffers first, then the semaphore and the
// pool, and the device last.
DeviceCore::~DeviceCore() {
  if (device == VK_NULL_HANDLE) return;
  shutdown();
  if (timeline != VK_NULL_HANDLE) vkDestroySemaphore(device, timeline, nullptr);
  if (pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyDevice(device, nullptr);
}

void DeviceCore::require_gpu() const { BR_ASSERT(device != VK_NULL_HANDLE, "The device has no GPU behind it."); }

// Positive codes such as VK_TIMEOUT count as success, so a caller that cares must test for them
// first, as wait does. After false the error is already reported and the caller has to go on
// without a result.
bool DeviceCore::check(VkResult result, std::string_view what) {
  if (result >= VK_SUCCESS) return true;
  switch (result) {
    case VK_ERROR_DEVICE_LOST:
      report({DeviceError::Kind::lost, fmt::format("{}: the device was lost", what)});
      return false;
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      report({DeviceError::Kind::out_of_memory, fmt::format("{}: out of memory ({})", what, int(result))});
      return false;
    default:
      base::fatal(fmt::format("{} failed with Vulkan result {}.", what, int(result)));
  }
}

void DeviceCore::report(const DeviceError& error) const {
  if (error_handler) error_handler(error);
}

void DeviceCore::name(VkObjectType type, std::uint64_t handle, const std::string& label) const {
  if (set_object_name == nullptr || handle == 0 || label.empty()) return;
  auto info = vk_struct<VkDebugUtilsObjectNameInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = label.c_str();
  set_object_name(device, &info);
}

std::uint32_t DeviceCore::memory_type(std::uint32_t bits, VkMemoryPropertyFlags wanted,
                                      VkMemoryPropertyFlags fallback) const {
  // The wanted flags are tried on every type before the fallback is tried on any. With bits
  // 0b0110, type 1 matching just the fallback and type 2 the wanted flags, the result is 2.
  for (VkMemoryPropertyFlags flags : {wanted, fallback})
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
      if ((bits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
  base::fatal("No memory type fits the resource.");
}

VkDeviceMemory DeviceCore::allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                                    VkMemoryPropertyFlags fallback) {
  auto info = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  info.allocationSize = requirements.size;
  info.memoryTypeIndex = memory_type(requirements.memoryTypeBits, wanted, fallback);
  VkDeviceMemory result = VK_NULL_HANDLE;
  if (!check(vkAllocateMemory(device, &info, nullptr, &result), "Allocating device memory")) return VK_NULL_HANDLE;
  return result;
}

VkCommandBuffer DeviceCore::begin_command_buffer() {
  require_gpu();
  auto info = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  info.commandPool = pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  // Callers get no null buffer to test for, so even an error that check merely reports ends here.
  if (!check(vkAllocateCommandBuffers(device, &info, &buffer), "Allocating a command buffer"))
    base::fatal("Could not allocate a command buffer.");
  ++command_buffers;
  auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(vkBeginCommandBuffer(buffer, &begin), "Beginning a command buffer");
  // Whatever ran before in queue order happens before these commands.
  full_barrier(buffer);
  return buffer;
}

// The GPU must be done with these buffers or never have received them. The count goes down in step
// with begin_command_buffer, which raises it.
void DeviceCore::free_command_buffers(std::span<const VkCommandBuffer> buffers) {
  if (buffers.empty()) return;
  vkFreeCommandBuffers(device, pool, static_cast<std::uint32_t>(buffers.size()), buffers.data());
  command_buffers -= buffers.size();
}

VkCommandBuffer DeviceCore::record_pending() {
  if (pending == VK_NULL_HANDLE) {
    pending = begin_command_buffer();
  } else {
    full_barrier(pending);
  }
  return pending;
}

std::span<std::byte> DeviceCore::stage(std::uint64_t size, std::shared_ptr<StagingChunk>& chunk,
                                       std::uint64_t& offset) {
  require_gpu();
  // Rounds up to the alignment: 100 becomes (100 + 15) / 16 * 16 = 112, while 16 stays 16.
  const std::uint64_t aligned = (size + kStagingAlignment - 1) / kStagingAlignment * kStagingAlignment;
  // used never exceeds size, so the subtraction can't wrap. A chunk that is too full is set aside
  // rather than freed, as commands may still read it.
  if (staging && staging->size - staging->used < aligned) {
    spare_staging.push_back(std::move(staging));
    staging = nullptr;
    // A few spares are enough for the writes of the frames in flight; older ones go.
    if (spare_staging.size() > kSpareStagingChunks) spare_staging.erase(spare_staging.begin());
  }
  if (!staging) {
    for (auto it = spare_staging.begin(); it != spare_staging.end(); ++it) {
      // A count of one means that no pending or in-flight command holds the chunk, so its bytes
      // may be overwritten. This relies on callers keeping the reference they get for as long as
      // their copy can run.
      if (it->use_count() == 1 && (*it)->size >= aligned) {
        staging = std::move(*it);
        spare_staging.erase(it);
        staging->used = 0;
        break;
      }
    }
  }
  if (!staging) {
    auto fresh = std::make_shared<StagingChunk>();
    fresh->device = device;
    fresh->size = std::max(kStagingChunkSize, aligned);
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = fresh->size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // On failure the span is empty, chunk and offset stay untouched and the half-built chunk frees
    // itself. staging is still null, so the next call tries afresh.
    if (!check(vkCreateBuffer(device, &info, nullptr, &fresh->buffer), "Creating a staging buffer")) return {};
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, fresh->buffer, &requirements);
    // Coherent memory lets the GPU see the caller's bytes without an explicit flush.
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    fresh->memory = allocate(requirements, host, host);
    if (fresh->memory == VK_NULL_HANDLE) return {};
    check(vkBindBufferMemory(device, fresh->buffer, fresh->memory, 0), "Binding staging memory");
    void* mapped = nullptr;
    if (!check(vkMapMemory(device, fresh->memory, 0, VK_WHOLE_SIZE, 0, &mapped), "Mapping staging memory"))
      return {};
    fresh->mapped = static_cast<std::byte*>(mapped);
    staging = std::move(fresh);
  }
  chunk = staging;
  offset = staging->used;
  staging->used += aligned;
  return {staging->mapped + offset, size};
}

void DeviceCore::submit(std::vector<VkCommandBuffer> buffers, std::vector<std::shared_ptr<const void>> keep,
                        const SubmitSync& sync) {
  require_gpu();
  if (pending != VK_NULL_HANDLE) {
    full_barrier(pending);
    check(vkEndCommandBuffer(pending), "Ending the staged writes");
    // Staged writes go first, so the caller's commands see all that was written before this
    // submit.
    buffers.insert(buffers.begin(), pending);
    pending = VK_NULL_HANDLE;
    keep.insert(keep.end(), std::make_move_iterator(pending_keep.begin()),
                std::make_move_iterator(pending_keep.end()));
    pending_keep.clear();
  }
  // With nothing to run or synchronize, the timeline stays where it is. A semaphore alone still
  // needs a submission.
  if (buffers.empty() && sync.wait == VK_NULL_HANDLE && sync.signal == VK_NULL_HANDLE) return;

  std::vector<VkCommandBufferSubmitInfo> infos;
  for (VkCommandBuffer buffer : buffers) {
    auto info = vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    info.commandBuffer = buffer;
    infos.push_back(info);
  }
  const std::uint64_t value = submitted + 1;
  VkSemaphoreSubmitInfo signals[2] = {vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO),
                                      vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO)};
  signals[0].semaphore = timeline;
  signals[0].value = value;
  signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  signals[1].semaphore = sync.signal;
  signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  auto wait = vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
  wait.semaphore = sync.wait;
  wait.stageMask = sync.wait_stage;

  auto submit = vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
  submit.commandBufferInfoCount = static_cast<std::uint32_t>(infos.size());
  submit.pCommandBufferInfos = infos.data();
  // The timeline comes first in the array, so a count of 1 leaves out just the unused second
  // entry.
  submit.signalSemaphoreInfoCount = sync.signal != VK_NULL_HANDLE ? 2 : 1;
  submit.pSignalSemaphoreInfos = signals;
  submit.waitSemaphoreInfoCount = sync.wait != VK_NULL_HANDLE ? 1 : 0;
  submit.pWaitSemaphoreInfos = &wait;
  // submitted moves on only after success, so it never names a value that no submission will
  // signal.
  if (check(vkQueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE), "Submitting to the queue")) submitted = value;
  // Kept either way: after a loss nothing more runs, and the next poll frees them once the GPU is idle.
  in_flight.push_back({value, std::move(buffers), std::move(keep)});
}

std::uint64_t DeviceCore::completed() {
  std::uint64_t value = 0;
  // An unreadable timeline counts as fully done, so poll releases what was submitted instead of
  // holding it for good.
  if (!check(vkGetSemaphoreCounterValue(device, timeline, &value), "Reading the timeline")) return submitted;
  return value;
}

bool DeviceCore::wait(std::uint64_t value, std::chrono::milliseconds timeout) {
  auto info = vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
  info.semaphoreCount = 1;
  info.pSemaphores = &timeline;
  info.pValues = &value;
  // Milliseconds become nanoseconds: 30000 ms gives 30,000,000,000. A timeout is a positive code,
  // so it must be caught before check takes it for success.
  const VkResult result =
      vkWaitSemaphores(device, &info, static_cast<std::uint64_t>(timeout.count()) * 1'000'000u);
  if (result == VK_TIMEOUT) return false;
  return check(result, "Waiting for the GPU");
}

void DeviceCore::poll() {
  if (device == VK_NULL_HANDLE) return;
  const std::uint64_t done = completed();
  // Entries are queued in rising value order, so the first unfinished one ends the search.
  while (!in_flight.empty() && in_flight.front().value <= done) {
    free_command_buffers(in_flight.front().buffers);
    in_flight.pop_front();
  }
}

}  // namespace hal::gpu::detail
