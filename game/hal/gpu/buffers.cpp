/*
 * Holds GPU buffers that are either rewritten whole through the queue or replaced when they become
 * too small. Growing asks buffer_size_limit for the ceiling, grown_size for the new size, then
 * submits a GPU copy before swapping the handle. Code that cached the old handle must fetch it
 * again after a growth.
 */
#include "game/hal/gpu/buffers.h"

#include <algorithm>
#include <bit>

#include "base/fatal.h"

namespace hal::gpu {

FixedBuffer::FixedBuffer(Device& device, std::uint64_t size, std::uint32_t usage)
    : buffer_(device.create_buffer("Fixed buffer", size, usage | kUsageUniform | kUsageCopyDst)) {}

void FixedBuffer::write(const Queue& queue, std::span<const std::byte> bytes) const {
  queue.write_buffer(buffer_, 0, bytes);
}

void FixedBuffer::write_staged(const Queue& queue, const std::function<void(std::span<std::byte>)>& fill) const {
  std::span<std::byte> area = queue.stage_write(buffer_, 0, buffer_.size());
  BR_ASSERT(!area.empty() || buffer_.size() == 0, "Failed to write to dynamic buffer.");
  fill(area);
}

std::uint64_t grown_size(std::uint64_t current, std::uint64_t minimum, std::uint64_t limit) {
  // With current 100, minimum 150 and limit 1000, power is 256 and beats 200, giving 256. With
  // current 256, minimum 300 and limit 400, the 512 is cut to 400.
  const std::uint64_t power = minimum < 2 ? 1 : std::bit_ceil(minimum);
  return std::min(std::max(power, current * 2), std::max(limit, minimum));
}

std::uint64_t buffer_size_limit(const Limits& limits, std::uint32_t usage) {
  std::uint64_t limit = limits.max_buffer_size;
  if (usage & kUsageStorage) limit = std::min(limit, limits.max_storage_buffer_binding_size);
  return limit;
}

GrowableBuffer::GrowableBuffer(Device& device, std::uint64_t size, std::uint32_t usage)
    : buffer_(device.create_buffer("Dynamic buffer", size, usage | kUsageCopySrc | kUsageCopyDst)),
      usage_(usage | kUsageCopySrc | kUsageCopyDst) {}

bool GrowableBuffer::grow(Device& device, const Queue& queue, std::uint64_t minimum) {
  if (buffer_.size() >= minimum) return true;
  const std::uint64_t limit = buffer_size_limit(device.limits(), usage_);
  // Refusing before anything is created leaves the old buffer and the resized flag as they were.
  if (minimum > limit) return false;
  Buffer grown = device.create_buffer("Dynamic buffer", grown_size(buffer_.size(), minimum, limit), usage_);
  CommandEncoder encoder = device.create_command_encoder("Dynamic buffer copy encoder");
  encoder.copy_buffer_to_buffer(buffer_, 0, grown, 0, buffer_.size());
  std::vector<CommandBuffer> commands;
  commands.push_back(encoder.finish());
  // Submitting here runs writes already staged for the old buffer before the copy, so the new
  // buffer receives them too.
  queue.submit(std::move(commands));
  // The old buffer goes once the copy (and everything before it) has run.
  buffer_ = std::move(grown);
  resized_ = true;
  return true;
}

}  // namespace hal::gpu
