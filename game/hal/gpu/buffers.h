#pragma once
// Buffers of the renderer: FixedBuffer (a uniform buffer the owner rewrites whole) and GrowableBuffer (replaced by
// a larger one on demand, its content copied on the GPU).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "game/hal/gpu/device.h"

namespace hal::gpu {

class FixedBuffer {
 public:
  // Uniform and copy destination are always among the usages.
  FixedBuffer(Device& device, std::uint64_t size, std::uint32_t usage = kUsageUniform | kUsageCopyDst);

  // The owners always write the whole content.
  void write(const Queue& queue, std::span<const std::byte> bytes) const;
  // Lets `fill` write the whole buffer in a staging area ("Failed to write to dynamic buffer." when the queue
  // cannot provide one).
  void write_staged(const Queue& queue, const std::function<void(std::span<std::byte>)>& fill) const;

  const Buffer& buffer() const { return buffer_; }

 private:
  Buffer buffer_;
};

// The size a buffer of `current` bytes grows to so that it holds `minimum`: the smallest power of two not below
// `minimum`, at least twice `current`, but never past `limit` (which `minimum` must not exceed).
std::uint64_t grown_size(std::uint64_t current, std::uint64_t minimum, std::uint64_t limit);

// The largest buffer the device allows for `usage`: storage buffers are also bound whole.
std::uint64_t buffer_size_limit(const Limits& limits, std::uint32_t usage);

class GrowableBuffer {
 public:
  // Copy source and destination are always among the usages.
  GrowableBuffer(Device& device, std::uint64_t size, std::uint32_t usage);

  // Makes the buffer hold at least `minimum` bytes: a larger buffer, the old content copied at the same offsets on
  // the GPU, `resized` set. False, with nothing done, when the device cannot hold `minimum` bytes.
  bool grow(Device& device, const Queue& queue, std::uint64_t minimum);

  const Buffer& buffer() const { return buffer_; }
  std::uint64_t size() const { return buffer_.size(); }
  std::uint32_t usage() const { return usage_; }
  bool resized() const { return resized_; }
  // The owner clears it once whatever referred to the old buffer is rebuilt.
  void clear_resized() { resized_ = false; }

 private:
  Buffer buffer_;
  std::uint32_t usage_;
  bool resized_ = false;
};

}  // namespace hal::gpu
