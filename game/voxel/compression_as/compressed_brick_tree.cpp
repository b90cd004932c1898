/*
 * Implements the copy-on-write handle, the shared byte buffers of its cells and the box for a cell
 * mask. Handles point to one counted `Shared` object, or to null for the empty value. Copies raise
 * the count, moves pass the pointer on, and `release` deletes the object with its last holder.
 * Changes go through `make_mut`, which detaches the handle first if needed.
 */
#include "game/voxel/compression_as/compressed_brick_tree.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <glm/common.hpp>

namespace voxel::compression_as {

SharedBytes make_shared_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

std::span<const std::uint8_t> Sparse::bytes() const {
  // A cell without a buffer reads as empty, so comparing default cells works.
  if (!buffer) return {};
  return {buffer->data(), buffer->size()};
}

bool operator==(const Sparse& a, const Sparse& b) {
  if (a.nodes != b.nodes) return false;
  const auto x = a.bytes();
  const auto y = b.bytes();
  // The four-iterator form also compares the lengths.
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

CompressedBrickTree::CompressedBrickTree() = default;

CompressedBrickTree::CompressedBrickTree(CompressedBrickTreeInner inner) : shared_(new Shared) {
  shared_->inner = std::move(inner);
}

CompressedBrickTree::CompressedBrickTree(const CompressedBrickTree& other) noexcept : shared_(other.shared_) {
  // Relaxed is enough: `other` already holds a reference, so the object cannot go away meanwhile.
  if (shared_ != nullptr) shared_->references.fetch_add(1, std::memory_order_relaxed);
}

CompressedBrickTree::CompressedBrickTree(CompressedBrickTree&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)) {}

CompressedBrickTree& CompressedBrickTree::operator=(const CompressedBrickTree& other) noexcept {
  if (shared_ != other.shared_) {
    if (other.shared_ != nullptr) other.shared_->references.fetch_add(1, std::memory_order_relaxed);
    release();
    shared_ = other.shared_;
  }
  return *this;
}

CompressedBrickTree& CompressedBrickTree::operator=(CompressedBrickTree&& other) noexcept {
  // On self-assignment, `release` would drop the value and leave the handle empty.
  if (this != &other) {
    release();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

CompressedBrickTree::~CompressedBrickTree() { release(); }

void CompressedBrickTree::release() noexcept {
  // Acquire and release order every other holder's use before the deletion.
  if (shared_ != nullptr && shared_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  shared_ = nullptr;
}

const CompressedBrickTreeInner& CompressedBrickTree::inner() const {
  static const CompressedBrickTreeInner empty;
  return shared_ != nullptr ? shared_->inner : empty;
}

CompressedBrickTreeInner& CompressedBrickTree::make_mut() {
  // Acquire pairs with the release of the last other holder: its reads happen before our writes.
  if (shared_ == nullptr || shared_->references.load(std::memory_order_acquire) != 1) {
    auto* copy = new Shared;
    // Copied before `release`, which may let the old value go. A null handle copies the empty
    // value here.
    copy->inner = inner();
    release();
    shared_ = copy;
  }
  return shared_->inner;
}

world::IAxisAlignedBoundingBox mask_box(std::uint64_t mask) {
  if (mask == 0) return {{2048, 2048, 2048}, {2048, 2048, 2048}};
  // The bounds start reversed so that the first cell sets both. Cell 5 alone is (1, 1, 0) and
  // gives (64, 64, 0) to (128, 128, 64).
  glm::ivec3 low{3, 3, 3};
  glm::ivec3 high{0, 0, 0};
  for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    const glm::ivec3 cell{i % 4, (i / 4) % 4, i / 16};
    low = glm::min(low, cell);
    high = glm::max(high, cell);
  }
  return {low * 64, high * 64 + 64};
}

}  // namespace voxel::compression_as
