// Arbitrary brick-tree node arrays, as a hostile server's data could make them after decompression: packing must
// finish without touching memory outside the tree, and every entry it writes must stay inside the word list.
//
// Input: whole 264-byte node records (mask, then 64 entries, little-endian); node 0 is the root. Short inputs
// repeat their bytes to fill one node.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "game/client/graphics/ray_marcher/intersection_as/intersection_as.h"

using graphics::ray_marcher::intersection_as::EMPTY_INTERSECTION_POINTER;
using graphics::ray_marcher::intersection_as::IntersectionAs;
using voxel::brick::BrickNode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    logging::set_filter(*logging::Filter::parse("off"));
    return true;
  }();
  (void)quiet;
  const std::size_t count = std::max<std::size_t>(size / sizeof(BrickNode), 1);
  std::vector<std::uint8_t> bytes(count * sizeof(BrickNode));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = data[i % size];
  std::vector<BrickNode> nodes(count);
  std::memcpy(nodes.data(), bytes.data(), bytes.size());
  voxel::brick::BrickTree tree;
  tree.replace_nodes(std::move(nodes), voxel::brick::NO_NODE);

  IntersectionAs as;
  as.size = {256, 256, 256};
  as.rebuild(tree);
  if (as.root == EMPTY_INTERSECTION_POINTER) {
    BR_ASSERT(as.words.empty(), "an empty structure holds no words");
    return 0;
  }
  BR_ASSERT(as.root % 2 == 0 && as.root < as.word_count(), "the root lies in the list");
  return 0;
}
