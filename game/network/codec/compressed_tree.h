/*
 * Holds a compressed tree as 64 cells, each one of three kinds, with a mask and extents. Trees and
 * sparse buffers point to const data, so copying a tree shares its contents.
 */
#pragma once
// Stand-in for the compressed brick-tree record until the voxel compression library provides it.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <glm/vec3.hpp>

namespace network::codec::interim {

struct Unspecified {
  bool operator==(const Unspecified&) const = default;
};
struct Homogenous {
  std::uint32_t value = 0;
  bool operator==(const Homogenous&) const = default;
};
struct Sparse {
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  std::uint32_t nodes = 0;
};
using CompressedAsVolume = std::variant<Unspecified, Homogenous, Sparse>;
struct CompressedBrickTreeInner {
  std::array<CompressedAsVolume, 64> contents;
  std::uint64_t mask = 0;
  // One value sets all three extents to 256.
  glm::uvec3 extents{256};
};
// A default tree has a null inner.
struct CompressedBrickTree {
  std::shared_ptr<const CompressedBrickTreeInner> inner;
};

}  // namespace network::codec::interim

namespace network::codec {
using interim::CompressedBrickTree;
using interim::CompressedBrickTreeInner;
}  // namespace network::codec
