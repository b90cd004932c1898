// Arbitrary bytes as a stored value: the reader refuses or yields a tree that writes back to a value reading the
// same, and whose cells either apply soundly to a brick tree or are refused.
#include <cstddef>
#include <cstdint>
#include <span>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/decompress.h"
#include "game/voxel/compression_as/message_pack.h"

using namespace voxel::compression_as;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = deserialize(std::span(data, size));
  if (!read) {
    if (display(read.error()).empty()) __builtin_trap();
    return 0;
  }
  const auto again = deserialize(serialize(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  voxel::brick::BrickTree tree;
  if (decompress_into(tree, *read) && voxel::brick::find_fault(tree)) __builtin_trap();
  return 0;
}
