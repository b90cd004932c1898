// Arbitrary cells applied to a brick tree that already holds content: either the tree stays sound and carries the
// cells, or the value is refused and the tree is exactly as it was.
//
// Input: repeated records of cell (1 byte), kind (1 byte: 0 Unspecified, 1 Homogenous, 3 Sparse from raw node
// records, else Sparse), a 32-bit value or node count (4 bytes, little-endian), then for Sparse a 16-bit length and
// that many bytes: the frame itself, or for kind 3 the node records that are compressed here (their count is the
// number of whole records, at least 1), so that mutations reach the checks of a cell's structure.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/testing/trees.h"
#include "game/zstd_context/zstd_context.h"

using namespace voxel::compression_as;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const voxel::brick::BrickTree base = voxel::testkit::random_tree(7, 24);
  CompressedBrickTreeInner inner;
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    const std::uint8_t* p = data + at;
    at += n;
    return p;
  };
  while (size - at >= 6) {
    const unsigned cell = *take(1) % 64;
    const std::uint8_t kind = *take(1);
    std::uint32_t word;
    std::memcpy(&word, take(4), 4);
    inner.mask |= std::uint64_t{1} << cell;
    if (kind == 0) {
      inner.contents[cell] = Unspecified{};
    } else if (kind == 1) {
      inner.contents[cell] = Homogenous{word};
    } else {
      std::size_t length = 0;
      if (size - at >= 2) {
        std::uint16_t l;
        std::memcpy(&l, take(2), 2);
        length = std::min<std::size_t>(l, size - at);
      }
      const std::uint8_t* frame = take(length);
      std::vector<std::uint8_t> bytes(frame, frame + length);
      if (kind == 3) {
        word = static_cast<std::uint32_t>(std::max<std::size_t>(1, length / NODE_BYTES));
        bytes.resize(word * NODE_BYTES);
        bytes = zstd_context::compress_frame(bytes, 1);
      }
      inner.contents[cell] = Sparse{make_shared_bytes(std::move(bytes)), word};
    }
  }
  voxel::brick::BrickTree tree = base;
  const auto result = decompress_into(tree, CompressedBrickTree(std::move(inner)));
  if (result) {
    if (voxel::brick::find_fault(tree)) __builtin_trap();
  } else if (!(tree == base)) {
    __builtin_trap();
  }
  return 0;
}
