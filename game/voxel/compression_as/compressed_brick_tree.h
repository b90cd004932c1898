#pragma once
// The compressed form of one 256-voxel brick-tree region: one entry per 64-voxel cell of the root node, index
// x + 4y + 16z, each either absent (`Unspecified`), one voxel word (`Homogenous`) or the cell's subtree as a zstd
// frame of its nodes in post-order (`Sparse`). `mask` says which cells the value carries; applying it replaces those
// cells of a brick tree and leaves the others alone.
//
// Copies share one inner value by an atomic reference count; a shared inner value is never written. An owner that
// changes it calls `make_mut`, which first copies the inner value when anybody else holds it (the copy shares every
// `Sparse` buffer). So a copy taken before a change stays a consistent snapshot on whatever thread holds it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <glm/vec3.hpp>

#include "game/world/bounding_box.h"

namespace voxel::compression_as {

// The 64 cells of a root node, each 64 voxels per axis.
inline constexpr unsigned CELL_COUNT = 64;
inline constexpr std::uint32_t CELL_EXTENT = 64;
// A cell's subtree: its top node, up to 64 level-0 nodes and 64 bricks under each.
inline constexpr std::uint32_t MAX_CELL_NODES = 1 + 64 + 4096;
inline constexpr std::size_t NODE_BYTES = 264;

struct Unspecified {
  friend bool operator==(const Unspecified&, const Unspecified&) = default;
};

struct Homogenous {
  std::uint32_t value = 0;  // the PackedVoxel word filling the cell
  friend bool operator==(const Homogenous&, const Homogenous&) = default;
};

// An immutable, shared byte vector: never modified after it is made.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
SharedBytes make_shared_bytes(std::vector<std::uint8_t> bytes);

struct Sparse {
  SharedBytes buffer;       // one magicless zstd frame of the cell's node stream
  std::uint32_t nodes = 0;  // 264-byte records in that stream

  std::span<const std::uint8_t> bytes() const;
  // Equal content (not necessarily the same buffer).
  friend bool operator==(const Sparse& a, const Sparse& b);
};

// The variant index (0, 1, 2) is part of every encoding.
using CompressedAsVolume = std::variant<Unspecified, Homogenous, Sparse>;

struct CompressedBrickTreeInner {
  std::array<CompressedAsVolume, CELL_COUNT> contents{};
  std::uint64_t mask = 0;
  glm::uvec3 extents{0, 0, 0};

  friend bool operator==(const CompressedBrickTreeInner&, const CompressedBrickTreeInner&) = default;
};

class CompressedBrickTree {
 public:
  // 64 `Unspecified` cells, mask 0, extents 0: carries nothing.
  CompressedBrickTree();
  explicit CompressedBrickTree(CompressedBrickTreeInner inner);
  CompressedBrickTree(const CompressedBrickTree& other) noexcept;
  CompressedBrickTree(CompressedBrickTree&& other) noexcept;
  CompressedBrickTree& operator=(const CompressedBrickTree& other) noexcept;
  CompressedBrickTree& operator=(CompressedBrickTree&& other) noexcept;
  ~CompressedBrickTree();

  const CompressedBrickTreeInner& inner() const;
  // The inner value for a change: copied first when another handle shares it.
  CompressedBrickTreeInner& make_mut();

  // Both handles name the same inner value.
  bool shares_with(const CompressedBrickTree& other) const { return shared_ == other.shared_; }

  // Equal content.
  friend bool operator==(const CompressedBrickTree& a, const CompressedBrickTree& b) {
    return a.shared_ == b.shared_ || a.inner() == b.inner();
  }

 private:
  struct Shared {
    std::atomic<std::size_t> references{1};
    CompressedBrickTreeInner inner;
  };
  void release() noexcept;
  Shared* shared_ = nullptr;  // null: the empty value (moved-from handles too)
};

// The write box that applying a compressed tree with this mask declares: per axis, from 64 times the smallest to 64
// times the largest carried cell coordinate plus 64. No cell: both corners (2048, 2048, 2048), an empty box.
world::IAxisAlignedBoundingBox mask_box(std::uint64_t mask);

}  // namespace voxel::compression_as
