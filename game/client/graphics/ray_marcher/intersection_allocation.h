#pragma once
// A region's pages in the intersection buffer, shared by whoever holds them. When the last holder lets go (on any
// thread) the pages are queued for release; the ray marcher frees them on its next FrameUpdate, so the GPU never
// reads pages that were handed to another region within the frame that still uses them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "game/hal/gpu/dynamic_buffer.h"

namespace graphics::ray_marcher {

// An unbounded multi-producer queue of released handles; only the ray marcher drains it.
class ReleaseQueue {
 public:
  void push(const hal::gpu::DynamicBufferHandle& handle) {
    std::lock_guard lock(mutex_);
    released_.push_back(handle);
  }
  std::vector<hal::gpu::DynamicBufferHandle> drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(released_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<hal::gpu::DynamicBufferHandle> released_;
};

class IntersectionAllocation {
 public:
  IntersectionAllocation(hal::gpu::DynamicBufferHandle handle, std::shared_ptr<ReleaseQueue> releases)
      : handle_(handle), releases_(std::move(releases)) {}
  ~IntersectionAllocation() { releases_->push(handle_); }
  IntersectionAllocation(const IntersectionAllocation&) = delete;
  IntersectionAllocation& operator=(const IntersectionAllocation&) = delete;

  const hal::gpu::DynamicBufferHandle& handle() const { return handle_; }
  std::uint32_t byte_offset() const { return handle_.offset; }

 private:
  hal::gpu::DynamicBufferHandle handle_;
  std::shared_ptr<ReleaseQueue> releases_;
};

using SharedIntersectionAllocation = std::shared_ptr<const IntersectionAllocation>;

}  // namespace graphics::ray_marcher
